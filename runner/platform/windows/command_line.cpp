/*
 * Builds the command line and the environment entries for a new process by string work alone.
 * command_line passes the program and each argument through quote_argument, whose output the
 * receiving parser splits back into the same arguments. merged_environment filters the inherited
 * entries by name and then appends the overrides.
 */
#include "runner/platform/windows/command_line.hpp"

namespace runner::platform::windows {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

std::string_view entry_name(std::string_view entry) {
    // Searching from index 1 keeps a leading '=' in the name, so "=C:=C:\work" yields "=C:".
    // Without a further '=' the whole entry is the name.
    const std::size_t equals = entry.find('=', entry.empty() ? 0 : 1);
    return entry.substr(0, equals);
}

}  // namespace

std::string quote_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the pending backslashes and adds one to escape the quote: two before a quote
            // become five.
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quote_argument(program);
    for (const auto& arg : args) {
        line += ' ';
        line += quote_argument(arg);
    }
    return line;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& inherited, const EnvOverrides& env) {
    std::vector<std::string> out;
    for (const std::string& entry : inherited) {
        const std::string_view name = entry_name(entry);
        bool replaced = false;
        for (const auto& [key, value] : env) replaced = replaced || same_name(key, name);
        if (!replaced) out.push_back(entry);
    }
    for (std::size_t i = 0; i < env.size(); ++i) {
        // Of overrides sharing a name, only the last is kept, with its own spelling and position.
        bool overridden_later = false;
        for (std::size_t k = i + 1; k < env.size(); ++k) {
            overridden_later = overridden_later || same_name(env[k].first, env[i].first);
        }
        if (!overridden_later) out.push_back(env[i].first + "=" + env[i].second);
    }
    return out;
}

}  // namespace runner::platform::windows
