#include "tests/support/transcript.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/environment.hpp"

namespace hook_chain {
namespace {

const char* const kPrefix = "[tool run] ";

// One output: its length, then its start decoded, ended by a line feed, and
// a cut or a missing last line feed said on a line of its own.
std::string shown_output(std::string_view name, const std::string& bytes, std::uint64_t size) {
    if (size == 0) return std::string(kPrefix) + std::string(name) + ": nothing\n";
    std::string out = std::string(kPrefix) + std::string(name) + ", " + std::to_string(size) + " bytes:\n";
    std::size_t cut = std::min(bytes.size(), kTranscriptOutputBytes);
    // Whole characters only: back off from a continuation byte.
    while (cut > 0 && cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    std::string text = vell_common::decode_utf8_lossy(bytes.substr(0, cut));
    const bool whole_line = !text.empty() && text.back() == '\n';
    out += text;
    if (!whole_line) out += '\n';
    if (cut < size) {
        out += std::string(kPrefix) + std::string(name) + " cut: the first " + std::to_string(cut) + " of " +
               std::to_string(size) + " bytes are shown\n";
    } else if (!whole_line) {
        out += std::string(kPrefix) + "(no line feed at the end of " + std::string(name) + ")\n";
    }
    return out;
}

struct RunLogs {
    std::mutex mutex;
    std::map<std::filesystem::path, std::string> logs;
};

RunLogs& run_logs() {
    static RunLogs* logs = new RunLogs;  // never destroyed: cases may outlive static destruction
    return *logs;
}

}  // namespace

std::string shell_word(std::string_view text) {
    bool plain = !text.empty();
    for (const char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("_-./:,+@%=").find(c) != std::string_view::npos;
        plain = plain && safe;
    }
    if (plain) return std::string(text);
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string transcript(const RunRecord& run) {
    std::string command = "printf '%s' " + shell_word(run.input) + " |";
    for (const auto& [name, value] : run.env) command += " " + name + "=" + shell_word(value);
    command += " " + shell_word(run.program);
    for (const std::string& arg : run.args) command += " " + shell_word(arg);
    std::string out = std::string(kPrefix) + "$ " + command + "\n";

    char took[32];
    std::snprintf(took, sizeof took, "%.3f s",
                  std::chrono::duration_cast<std::chrono::duration<double>>(run.took).count());
    out += kPrefix;
    if (!run.trouble.empty()) {
        out += run.trouble;
        if (run.exit_code) out += "; exit code " + std::to_string(*run.exit_code);
    } else if (run.exit_code) {
        out += "exit code " + std::to_string(*run.exit_code);
    }
    out += std::string(" after ") + took + "\n";
    if (run.outputs_read) out += shown_output("stdout", run.stdout_bytes, run.stdout_size) +
                                            shown_output("stderr", run.stderr_bytes, run.stderr_size);
    return out;
}

void open_run_log(const std::filesystem::path& home) {
    RunLogs& r = run_logs();
    const std::lock_guard lock(r.mutex);
    r.logs.emplace(home, std::string());
}

void add_to_run_log(const std::filesystem::path& home, std::string text) {
    RunLogs& r = run_logs();
    {
        const std::lock_guard lock(r.mutex);
        const auto it = r.logs.find(home);
        if (it != r.logs.end()) {
            it->second += text;
            return;
        }
    }
    runner::print(text);
}

std::string close_run_log(const std::filesystem::path& home) {
    RunLogs& r = run_logs();
    const std::lock_guard lock(r.mutex);
    const auto it = r.logs.find(home);
    if (it == r.logs.end()) return {};
    std::string text = std::move(it->second);
    r.logs.erase(it);
    return text;
}

bool keep_failed_homes() { return runner::platform::environment_variable("VELL_TEST_KEEP_HOME") == "1"; }

}  // namespace hook_chain
