/*
 * Finds the compiled terminfo file for the terminal named by TERM and has it parsed. The
 * environment is always read through an EnvLookup, so callers can supply their own. Loading builds
 * the ordered directory list, tries two paths for the name in each directory, and reads the first
 * that exists.
 */
#include "runner/terminal/description_lookup.hpp"

#include "runner/platform/environment.hpp"

namespace runner::terminal {
namespace {

constexpr const char* kDefaultDirectory = "/usr/share/terminfo";

// The first character of a name as its bytes and its code point. A name that
// does not start with well-formed UTF-8 counts its first byte as the character.
std::pair<std::string, std::uint32_t> first_character(std::string_view name) {
    // The name must not be empty; find_description_file returns early for that.
    const auto lead = static_cast<unsigned char>(name[0]);
    std::size_t length = 1;
    std::uint32_t code = lead;
    // The masks strip the length marker from the lead byte. For C3 A9 the code starts as 3 and
    // becomes 3 << 6 | 0x29 = 0xE9. Bytes that cannot start a sequence keep length 1.
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1Fu; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0Fu; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07u; }
    if (length > 1) {
        bool ok = name.size() >= length;
        for (std::size_t i = 1; ok && i < length; ++i) {
            const auto next = static_cast<unsigned char>(name[i]);
            ok = (next & 0xC0u) == 0x80u;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        const bool valid = ok && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) &&
                           !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
        if (!valid) return {std::string(1, name[0]), lead};
    }
    return {std::string(name.substr(0, length)), code};
}

std::string lower_hex(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // The loop runs at least once, so 0 gives "0". For 233 it yields 9, then puts e in front:
    // "e9".
    do {
        text.insert(text.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return text;
}

}  // namespace

EnvLookup process_environment() {
    return [](const std::string& name) { return platform::environment_variable(name); };
}

std::vector<std::string> description_directories(const EnvLookup& env, const std::optional<std::string>& home) {
    std::vector<std::string> directories;
    if (auto terminfo = env("TERMINFO")) directories.push_back(*terminfo);
    if (auto dirs = env("TERMINFO_DIRS")) {
        std::string_view rest = *dirs;
        // An empty value still passes through once and yields the default directory, as does a
        // trailing separator.
        while (true) {
            const auto colon = rest.find(platform::kPathListSeparator);
            std::string_view part = rest.substr(0, colon);
            directories.emplace_back(part.empty() ? std::string_view(kDefaultDirectory) : part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    } else {
        if (home) directories.push_back(*home + "/.terminfo");
        for (const char* dir : {"/etc/terminfo", "/lib/terminfo", kDefaultDirectory, "/boot/system/data/terminfo"}) {
            directories.emplace_back(dir);
        }
    }
    return directories;
}

std::optional<std::string> find_description_file(std::string_view name, const std::vector<std::string>& directories) {
    if (name.empty()) return std::nullopt;
    const auto [first, code_point] = first_character(name);
    for (const auto& dir : directories) {
        if (!detail::is_directory(dir)) continue;
        // Both forms are tried before moving to the next directory, so "xterm" is sought under x
        // and then 78.
        for (const std::string& sub : {first, lower_hex(code_point)}) {
            std::string path = dir + "/" + sub + "/" + std::string(name);
            // The first match is final: if it later proves malformed, no further directory is
            // tried.
            if (detail::path_exists(path)) return path;
        }
    }
    return std::nullopt;
}

IoResult<TerminalDescription> load_description_from_term(const EnvLookup& env) {
    auto term = env("TERM");
    // An empty TERM passes this check and fails in the lookup instead.
    if (!term) return IoError::invalid_data("TERM is not set");
    auto path = find_description_file(*term, description_directories(env, home_directory(env)));
    if (!path) return IoError::invalid_data("no terminal description for " + *term);
    return read_description_file(*path);
}

}  // namespace runner::terminal
