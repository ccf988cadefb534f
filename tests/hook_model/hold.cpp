/*
 * Turns the text of a hold into the words that start a program under strace with its delays, and
 * checks such texts. hold_words asks tracer for a usable strace, and tracer runs find_tracer at
 * its first call and keeps the answer, good or bad, for the rest of the process. The same split
 * cuts a hold for valid_hold and for hold_words, but hold_words does not check the form and relies
 * on its caller for that.
 */
#include "tests/hook_model/hold.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include "runner/platform/process.hpp"

namespace hook_model {
namespace {

namespace fs = std::filesystem;

// Empty pieces are kept: "a;" gives "a" and "", and an empty text gives one empty piece.
// valid_hold thus refuses a ';' at the end.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(at, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// strace, found on PATH and seen to trace a program here, once per process.
struct Tracer {
    std::string path;
    std::string why;  // when it cannot
};

Tracer find_tracer() {
    const char* path_variable = std::getenv("PATH");
    const char separator = fs::path::preferred_separator == '\\' ? ';' : ':';
    std::string found;
    for (const std::string& dir : split(path_variable ? path_variable : "", separator)) {
        if (dir.empty()) continue;
        // With the error code, a directory that cannot be read counts as one without strace
        // instead of throwing.
        std::error_code ec;
        const fs::path candidate = fs::path(dir) / "strace";
        if (fs::is_regular_file(candidate, ec)) {
            found = candidate.string();
            break;
        }
    }
    if (found.empty()) return {{}, "strace is not on PATH"};
    // A trace of strace's own version, to see that tracing is allowed.
    auto child = runner::platform::ChildProcess::spawn(
        found, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "--", found, "-V"}, {});
    if (!child) return {{}, "strace could not be started: " + child.error().describe()};
    runner::platform::RunBounds bounds;
    bounds.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto output = child.value().run({}, bounds);
    if (!output || !output.value().exited || output.value().exit_code != 0)
        return {{}, "strace cannot trace here (ptrace is not allowed, or it did not end in 10 s)"};
    return {found, {}};
}

const Tracer& tracer() {
    static const Tracer t = find_tracer();
    return t;
}

const std::regex& spec_form() {
    // Seven digits of microseconds keep a delay under 10 seconds.
    static const std::regex form("[a-z0-9_]+:delay_(enter|exit)=[0-9]{1,7}:when=[0-9]{1,3}\\+?");
    return form;
}

}  // namespace

bool valid_hold(const std::string& hold) {
    if (hold.empty()) return false;
    for (const std::string& spec : split(hold, ';'))
        if (!std::regex_match(spec, spec_form())) return false;
    return true;
}

std::vector<std::string> hold_words(const std::string& hold, std::string& why) {
    const Tracer& t = tracer();
    if (t.path.empty()) {
        why = t.why;
        return {};
    }
    std::set<std::string> calls;
    std::vector<std::string> injects;
    for (const std::string& spec : split(hold, ';')) {
        calls.insert(spec.substr(0, spec.find(':')));
        injects.push_back("inject=" + spec);
    }
    std::string trace = "trace=";
    // "trace=" has six characters, so the first call gets no comma; the set has sorted the calls
    // and dropped repeats, as in trace=brk,unlink.
    for (const std::string& call : calls) trace += (trace.size() > 6 ? "," : "") + call;
    // A leak checker cannot run under ptrace (LeakSanitizer stops the
    // program with an error there): a held run of a sanitizer build goes
    // without it, and keeps the rest of what the caller asked for.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The caller's sanitizer options come first, since a later setting wins over an earlier one.
    std::vector<std::string> words = {t.path, "-f", "-qq", "-o", "/dev/null",
                                      "-E", std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0",
                                      "-e", trace};
    for (const std::string& inject : injects) {
        words.push_back("-e");
        words.push_back(inject);
    }
    words.push_back("--");
    return words;
}

// The first brk comes as the process starts up, before main, so the run is held before its own
// work; 40000 gives brk:delay_enter=40000:when=1.
std::string start_hold(long usec) { return "brk:delay_enter=" + std::to_string(usec) + ":when=1"; }

}  // namespace hook_model
