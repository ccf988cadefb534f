// libFuzzer target for vell's hook event handling: any bytes as the event of
// hook-check or hook-idle, run in process against a real home (see
// vell_fuzz_home.hpp). The first byte chooses the command, the
// VELL_SESSION_ID the hook sees, and whether a message waits for agent "a";
// the rest is the event.
//
// Checked: the hook returns 0; each line on its error stream is one of its
// own warnings; hook-idle prints nothing; hook-check prints one line of JSON
// whose additionalContext is a vell_messages element holding the waiting
// message exactly when a message waits for the agent of the session it must
// serve, and nothing otherwise; nothing is created outside the perches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/vell_fuzz_home.hpp"
#include "tool/commands.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "vell_event_fuzz: %s\n", what);
        std::abort();
    }
}

bool each_line_starts_with(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) != 0) return false;
    return text.empty() || text.back() == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vell_fuzz::make_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const std::string event(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool idle = (flags & 1) != 0;
    const char* sessions[] = {nullptr, "s", "t", "nobody"};
    if (const char* session = sessions[(flags >> 1) & 3]) ::setenv("VELL_SESSION_ID", session, 1);
    else ::unsetenv("VELL_SESSION_ID");
    const bool waiting = (flags & 8) != 0;
    if (waiting) {
        std::ostringstream ignored;
        require(vell::deliver("a", "friend", "waiting <&>\n", ignored) == 0, "cannot seed a message");
    }

    // The session the hook must serve: the event's, else the environment's.
    std::string session;
    const auto parsed_event = nlohmann::ordered_json::parse(event, nullptr, false);
    if (parsed_event.is_object() && parsed_event.contains("session_id") && parsed_event["session_id"].is_string())
        session = parsed_event["session_id"].get<std::string>();
    if (session.empty() && std::getenv("VELL_SESSION_ID") != nullptr) session = std::getenv("VELL_SESSION_ID");
    const bool hands_over = waiting && !idle && session == "s";

    std::ostringstream out, err;
    const int code = idle ? vell::hook_idle(event, out, err) : vell::hook_check(event, out, err);
    require(code == 0, "a hook returned non-zero");
    require(each_line_starts_with(err.str(), idle ? "vell hook-idle: " : "vell hook-check: "),
            "unexpected error output");
    const std::string printed = out.str();
    if (!hands_over) {
        require(printed.empty(), "a hook printed although it had nothing to hand over");
    } else {
        require(printed.find('\n') == printed.size() - 1, "hook-check output is not one line");
        const auto parsed = nlohmann::json::parse(printed, nullptr, false);
        require(parsed.is_object() && parsed.contains("hookSpecificOutput"), "no hookSpecificOutput");
        const auto& specific = parsed["hookSpecificOutput"];
        require(specific.is_object() && specific.contains("hookEventName") && specific["hookEventName"].is_string() &&
                    specific.contains("additionalContext") && specific["additionalContext"].is_string(),
                "hookSpecificOutput lacks its members");
        const auto context = specific["additionalContext"].get<std::string>();
        require(context ==
                    "<vell_messages>\n<message from=\"friend\">waiting &lt;&amp;&gt;</message>\n</vell_messages>",
                "hook-check handed over something else than the waiting message");
    }
    require(vell_fuzz::home_is_contained(), "an entry appeared outside the perches");
    vell_fuzz::reset_perches();
    return 0;
}
