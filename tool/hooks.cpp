#include <chrono>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "tool/commands.hpp"
#include "tool/fault.hpp"
#include "tool/perch.hpp"
#include "tool/spool.hpp"

namespace vell {
namespace {

using json = nlohmann::ordered_json;

struct HookEvent {
    std::string session_id;
    std::string event_name;
};

void warn(const char* command, const std::string& what) { std::cerr << "vell " << command << ": " << what << '\n'; }

// The session comes from the event; VELL_SESSION_ID stands in when the event
// has none. A malformed event is reported and otherwise ignored.
HookEvent parse_event(const char* command, const std::string& text) {
    HookEvent event;
    if (!text.empty()) {
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_object()) {
            warn(command, "ignoring a hook event that is not a JSON object");
        } else {
            if (auto it = parsed.find("session_id"); it != parsed.end() && it->is_string())
                event.session_id = it->get<std::string>();
            if (auto it = parsed.find("hook_event_name"); it != parsed.end() && it->is_string())
                event.event_name = it->get<std::string>();
        }
    }
    if (event.session_id.empty()) {
        if (const char* env = std::getenv("VELL_SESSION_ID")) event.session_id = env;
    }
    return event;
}

// Resolves the perch of the session's agent, or explains on stderr why not.
std::optional<fs::path> perch_for(const char* command, const HookEvent& event) {
    if (event.session_id.empty()) {
        warn(command, "no session id in the hook event or VELL_SESSION_ID");
        return std::nullopt;
    }
    auto zup = zup_home();
    if (!zup) {
        warn(command, "neither ZUP_HOME nor HOME is set");
        return std::nullopt;
    }
    const fs::path vellery = vellery_dir(*zup);
    std::string error;
    auto agent = find_agent_for_session(vellery, event.session_id, error);
    if (!error.empty()) warn(command, error);
    if (!agent) return std::nullopt;  // not a session of any agent here: nothing to do
    return vellery / *agent;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string render_messages(const std::vector<SpoolMessage>& messages) {
    std::string xml = "<vell_messages>\n";
    if (fault("output-no-wrapper")) xml = "<messages>\n";
    for (const auto& m : messages) {
        xml += "<message from=\"" + xml_escape(m.from_id) + "\">";
        if (!fault("output-no-body")) xml += xml_escape(m.body);
        xml += "</message>\n";
    }
    xml += fault("output-no-wrapper") ? "</messages>" : "</vell_messages>";
    return xml;
}

}  // namespace

std::string xml_escape(const std::string& raw) {
    const std::string text = vell_common::decode_utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': case '\n': case '\r': out += c; break;
            default:
                // Control characters are not allowed in XML text.
                if (static_cast<unsigned char>(c) < 0x20) out += "\xEF\xBF\xBD";
                else out += c;
        }
    }
    return out;
}

int hook_check(const std::string& event_text) {
    const char* cmd = "hook-check";
    HookEvent event = parse_event(cmd, event_text);
    if (fault("check-exit-1")) return 1;
    if (fault("check-prints-when-empty")) std::cout << "nothing to report\n";
    auto perch = perch_for(cmd, event);
    if (!perch) return 0;

    // The agent is working again, whatever else happens here.
    std::error_code ec;
    if (!fault("check-keeps-idle-ready")) fs::remove(*perch / ".idle-ready", ec);
    if (fault("check-sets-idle-ready")) touch(*perch / ".idle-ready");

    std::string error;
    auto spool = Spool::open_existing(*perch, error);
    if (!spool) {
        if (!error.empty()) warn(cmd, error);
        else fs::remove(*perch / ".has-messages", ec);  // no spool: nothing waits
        return 0;
    }
    const fs::path marker = *perch / ".has-messages";
    auto messages = spool->take_pending(unix_now(), error, [&](bool) {
        if (!fault("check-keeps-has-messages")) fs::remove(marker, ec);
    });
    if (!messages) {
        warn(cmd, error);
        touch(marker);  // the messages are still pending: keep them announced
        return 0;
    }
    if (messages->empty()) return 0;

    json output;
    output["hookSpecificOutput"]["hookEventName"] = event.event_name.empty() ? "UserPromptSubmit" : event.event_name;
    output["hookSpecificOutput"]["additionalContext"] = render_messages(*messages);
    std::string text = output.dump(-1, ' ', false, json::error_handler_t::replace);
    if (fault("output-no-hook-specific")) text = json{{"additionalContext", render_messages(*messages)}}.dump();
    std::cout << text << '\n' << std::flush;
    return 0;
}

int hook_idle(const std::string& event_text) {
    const char* cmd = "hook-idle";
    HookEvent event = parse_event(cmd, event_text);
    if (fault("idle-exit-1")) return 1;
    if (fault("idle-prints-newline")) std::cout << '\n';
    auto perch = perch_for(cmd, event);
    if (!perch) return 0;
    if (fault("idle-prints-inbox")) {
        for (const auto& entry : fs::directory_iterator(*perch / "inbox"))
            if (auto text = read_small_file(entry.path())) std::cout << *text;
    }
    if (fault("idle-reoutputs-delivered")) {
        std::string error;
        // Faulty: hands the delivered messages over a second time.
        if (auto spool = Spool::open_existing(*perch, error))
            for (const auto& body : spool->delivered_bodies(error)) std::cout << body << '\n';
    }
    if (fault("idle-moves-inbox") || fault("idle-renames-inbox") || fault("idle-adds-inbox")) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(*perch / "inbox")) {
            fs::path p = entry.path();
            if (fault("idle-moves-inbox")) fs::rename(p, *perch / p.filename(), ec);
            if (fault("idle-renames-inbox")) fs::rename(p, fs::path(p).replace_extension("done"), ec);
            if (fault("idle-adds-inbox")) touch(*perch / "inbox" / "extra.msg");
        }
    }
    if (!fault("idle-no-idle-ready") && !touch(*perch / ".idle-ready"))
        warn(cmd, "cannot create " + (*perch / ".idle-ready").string());
    return 0;
}

}  // namespace vell
