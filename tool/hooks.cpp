#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "tool/commands.hpp"
#include "tool/fault.hpp"
#include "tool/perch.hpp"
#include "tool/platform/environment.hpp"
#include "tool/platform/files.hpp"
#include "tool/queue.hpp"
#include "tool/spool.hpp"

namespace vell {
namespace {

using json = nlohmann::ordered_json;

// A hexadecimal character reference, "&#x1;" for U+0001.
void append_reference(std::string& out, std::uint32_t code_point) {
    if (choice("controls-decimal") && code_point < 0x20) {  // "&#1;"
        out += "&#" + std::to_string(code_point) + ';';
        return;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kDigits[code_point & 0xF];
        code_point >>= 4;
    } while (code_point != 0);
    out += "&#x";
    while (n > 0) out += digits[--n];
    out += ';';
}

// Each character of valid UTF-8 `text` with its bytes and code point.
template <class F>
void for_each_character(const std::string& text, F f) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            code_point = code_point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        f(std::string_view(text).substr(i, length), code_point);
        i += length;
    }
}

void append_decimal_reference(std::string& out, std::uint32_t code_point) {
    out += "&#" + std::to_string(code_point) + ';';
}

bool markup_character(std::uint32_t c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

// The sound choices of how a body or the sender is written, each read back
// by an XML reader (one that takes control characters raw or as references)
// as the message's own text.

// In CDATA sections: every character raw, a "]]>" split over two sections.
std::string body_in_cdata(const std::string& raw) {
    const std::string text = vell_common::decode_utf8_lossy(raw);
    std::string out = "<![CDATA[";
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find("]]>", at);
        if (end == std::string::npos) {
            out.append(text, at);
            break;
        }
        out.append(text, at, end - at);
        out += "]]]]><![CDATA[>";
        at = end + 3;
    }
    return out + "]]>";
}

// As text with only what XML needs escaped: "&", "<", and the ">" of "]]>".
std::string body_with_minimal_escapes(const std::string& raw) {
    const std::string text = vell_common::decode_utf8_lossy(raw);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>' && i >= 2 && text.compare(i - 2, 2, "]]") == 0) out += "&gt;";
        else out += c;
    }
    return out;
}

// Markup characters as entities, every control character (tab, line feed
// and carriage return too) and every character beyond ASCII as a decimal
// reference.
std::string body_as_decimal_references(const std::string& raw) {
    std::string out;
    for_each_character(vell_common::decode_utf8_lossy(raw), [&](std::string_view bytes, std::uint32_t c) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c < 0x20 || c >= 0x7F) append_decimal_reference(out, c);
        else out += bytes;
    });
    return out;
}

// Every character a decimal reference: fit for an attribute value.
std::string every_character_referenced(const std::string& raw) {
    std::string out;
    for_each_character(vell_common::decode_utf8_lossy(raw),
                       [&](std::string_view, std::uint32_t c) { append_decimal_reference(out, c); });
    return out;
}

// The sender's markup characters as decimal references, its tabs and line
// feeds raw, every other control character (and U+FFFE, U+FFFF) referenced.
std::string sender_as_references(const std::string& raw) {
    std::string out;
    for_each_character(vell_common::decode_utf8_lossy(raw), [&](std::string_view bytes, std::uint32_t c) {
        if (c == '\t' || c == '\n') out += bytes;
        else if (markup_character(c) || c < 0x20 || c == 0xFFFE || c == 0xFFFF) append_decimal_reference(out, c);
        else out += bytes;
    });
    return out;
}

struct HookEvent {
    std::string session_id;
    std::string event_name;
};

// What a hook reports goes to its error stream; the host shows it to the user,
// never to the agent.
struct Reporter {
    const char* command;
    std::ostream& err;
    void warn(const std::string& what) const { err << "vell " << command << ": " << what << '\n'; }
};

// The session comes from the event; VELL_SESSION_ID stands in when the event
// has none. A malformed event is reported and otherwise ignored.
HookEvent parse_event(const Reporter& report, const std::string& text) {
    HookEvent event;
    if (!text.empty()) {
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_object()) {
            report.warn("ignoring a hook event that is not a JSON object");
        } else {
            if (auto it = parsed.find("session_id"); it != parsed.end() && it->is_string())
                event.session_id = it->get<std::string>();
            // Faulty: a session id longer than a UUID's 36 characters, and a little room, is cut.
            if (fault("event-session-cut-at-40-bytes") && event.session_id.size() > 40) event.session_id.resize(40);
            if (fault("event-session-undecoded")) {  // as it stands between the quotes, escapes and all
                const std::string quoted = json(event.session_id).dump();
                event.session_id = quoted.substr(1, quoted.size() - 2);
            }
            if (auto it = parsed.find("hook_event_name"); it != parsed.end() && it->is_string())
                event.event_name = it->get<std::string>();
        }
    }
    if (event.session_id.empty()) {
        if (auto env = platform::env_text("VELL_SESSION_ID")) event.session_id = *env;
    }
    return event;
}

// Resolves the perch of the session's agent, or explains on stderr why not.
std::optional<fs::path> perch_for(const Reporter& report, const HookEvent& event) {
    if (event.session_id.empty()) {
        report.warn("no session id in the hook event or VELL_SESSION_ID");
        return std::nullopt;
    }
    auto zup = zup_home();
    if (!zup) {
        report.warn("neither ZUP_HOME nor HOME is set");
        return std::nullopt;
    }
    const fs::path vellery = vellery_dir(*zup);
    std::string error;
    auto agent = find_agent_for_session(vellery, event.session_id, error);
    if (!error.empty()) report.warn(error);
    if (!agent) return std::nullopt;  // not a session of any agent here: nothing to do
    return perch_dir(vellery, *agent);
}

std::int64_t unix_now() {
    if (const auto fixed = test_setting("VELL_NOW")) return *fixed;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text of an element, or the value of a double-quoted attribute, decoded
// as UTF-8 with replacement and escaped so that an XML reader gets the decoded
// text back: markup characters become entities; a carriage return (and in an
// attribute also a tab or line feed, which attribute normalisation would turn
// into spaces) becomes a character reference; and so does every character XML
// 1.0 cannot hold raw (the other control characters, U+FFFE and U+FFFF), so
// that a reader that takes such references, as XML 1.1 does, gets the
// message's own text, never a stand-in for it.
std::string escape_for_xml(const std::string& raw, bool attribute) {
    std::string text = vell_common::decode_utf8_lossy(raw);
    if (fault("output-ascii-only")) std::replace_if(text.begin(), text.end(), [](char c) { return c & 0x80; }, '?');
    if (fault("output-decodes-in-1k-pieces")) {  // a character across a piece's end is lost
        text.clear();
        for (std::size_t at = 0; at < raw.size(); at += 1024)
            text += vell_common::decode_utf8_lossy(std::string_view(raw).substr(at, 1024));
    }
    // A sound choice: a body's control characters and carriage returns raw.
    const bool raw_controls = !attribute && choice("controls-raw");
    auto plain = [raw_controls](char c) {
        return (static_cast<unsigned char>(c) >= 0x20 || raw_controls) && c != '&' && c != '<' && c != '>' &&
               c != '"' && c != '\'' && c != '\xEF';
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t run = i;
        while (i < text.size() && plain(text[i])) ++i;
        out.append(text, run, i - run);  // message text is mostly plain: copy it in runs
        if (i == text.size()) break;
        const char c = text[i];
        switch (c) {
            case '&':
                // Faulty: what looks escaped already ("&amp;", "&#38;") is left as it is.
                if (fault("output-keeps-entities") &&
                    (text.compare(i, 5, "&amp;") == 0 || text.compare(i, 4, "&lt;") == 0 ||
                     text.compare(i, 4, "&gt;") == 0 || text.compare(i, 6, "&quot;") == 0 ||
                     text.compare(i, 2, "&#") == 0)) {
                    out += c;
                    break;
                }
                out += "&amp;";
                break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // A reader turns a raw CR (or CR LF) into LF, and a raw tab or LF
            // inside an attribute into a space: references keep them.
            case '\r': out += "&#13;"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\t': out += attribute ? "&#9;" : fault("output-tabs-as-spaces") ? " " : "\t"; break;
            default:
                if (c != '\xEF' && fault("output-controls-replaced")) {
                    out += "\xEF\xBF\xBD";  // Faulty: the message's text is changed.
                } else if (c != '\xEF') {
                    append_reference(out, static_cast<unsigned char>(c));  // another control character
                } else if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0) {
                    append_reference(out, text[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string render_messages(const std::vector<SpoolMessage>& messages) {
    std::string xml = "<vell_messages>\n";
    if (fault("output-no-wrapper")) xml = "<messages>\n";
    const bool reversed = choice("newest-first");
    const std::size_t shown = fault("output-first-only")     ? std::min<std::size_t>(messages.size(), 1)
                              : fault("output-first-twenty") ? std::min<std::size_t>(messages.size(), 20)
                                                             : messages.size();
    std::size_t body_bytes = 0;
    for (std::size_t i = 0; i < shown; ++i) {
        const SpoolMessage& m = messages[reversed ? messages.size() - 1 - i : i];
        body_bytes += m.body.size();
        // Faulty: past 8 KiB of bodies the messages are left out (the first one aside).
        if (fault("output-drops-past-8k") && i > 0 && body_bytes > 8192) break;
        if (choice("sender-omitted"))
            xml += "<message>";
        else if (choice("sender-references"))
            xml += "<message from=\"" + sender_as_references(m.from_id) + "\">";
        else
            xml += "<message from=\"" + escape_for_xml(m.from_id, true) + "\">";
        if (choice("body-in-attribute")) {  // the element made empty, its body in an attribute
            xml.pop_back();
            xml += " text=\"" + every_character_referenced(m.body) + "\"/>\n";
            continue;
        }
        if (fault("output-cdata-unsplit"))  // Faulty: a "]]>" in the body ends the section early.
            xml += "<![CDATA[" + vell_common::decode_utf8_lossy(m.body) + "]]>";
        else if (choice("body-cdata"))
            xml += body_in_cdata(m.body);
        else if (choice("body-minimal-escapes"))
            xml += body_with_minimal_escapes(m.body);
        else if (choice("body-decimal-references"))
            xml += body_as_decimal_references(m.body);
        else if (!fault("output-no-body"))
            xml += escape_for_xml(m.body, false);
        xml += "</message>\n";
    }
    xml += fault("output-no-wrapper") ? "</messages>" : "</vell_messages>";
    return xml;
}

// The hook's answer: one line of JSON whose additionalContext holds the
// messages.
std::string hook_output(const HookEvent& event, const std::vector<SpoolMessage>& messages) {
    json output;
    output["hookSpecificOutput"]["hookEventName"] = event.event_name.empty() ? "UserPromptSubmit" : event.event_name;
    output["hookSpecificOutput"]["additionalContext"] = render_messages(messages);
    // Sound choices: indented, or every non-ASCII character escaped.
    std::string text = output.dump(choice("json-indented") ? 2 : -1, ' ', choice("json-ascii-only"),
                                   json::error_handler_t::replace);
    if (fault("output-no-hook-specific")) text = json{{"additionalContext", render_messages(messages)}}.dump();
    if (fault("output-json-unescaped"))  // Faulty: the messages pasted into the JSON text as they are.
        text = R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":")" +
               render_messages(messages) + "\"}}";
    if (choice("json-compact-no-line-feed")) return text;
    return text + '\n';
}

// How much of an output went out: the bytes the stream took, and whether
// that was all of it.
struct Written {
    std::size_t taken = 0;
    bool whole = false;
};

// A reader that keeps a non-blocking output full for this long is taken to
// have stopped reading: with the take's 5 s and the put-back's 30 s, a check
// still ends within an agent host's usual minute for a hook.
constexpr int kOutputWaitLimitMs = 10000;

// Writes `text` through the stream's buffer (main's has none of its own, so
// what it takes has gone to the system), counting what it took.
Written write_output(std::ostream& out, const std::string& text) {
    if (fault("check-write-fails")) return {};
    // As a host that read a little and then went away.
    const std::size_t size = fault("check-write-fails-partway") ? std::min<std::size_t>(text.size(), 100) : text.size();
    const std::streamsize put = out.rdbuf()->sputn(text.data(), static_cast<std::streamsize>(size));
    const std::size_t taken = put > 0 ? static_cast<std::size_t>(put) : 0;
    if (taken < text.size()) return {taken, false};
    // A stream with a buffer of its own may still fail to pass it on.
    return {taken, out.rdbuf()->pubsync() == 0};
}

// hook-check; `writes` says whether it came to writing messages.
int check_and_hand_over(const std::string& event_text, std::ostream& out, std::ostream& err, bool& writes) {
    const Reporter report{"hook-check", err};
    HookEvent event = parse_event(report, event_text);
    if (fault("check-exit-1")) return 1;
    if (fault("check-prints-when-empty")) out << "nothing to report\n";
    auto perch = perch_for(report, event);
    if (!perch) return 0;

    // The agent is working again, whatever else happens here.
    std::error_code ec;
    const bool idle_back = fault("check-keeps-idle-ready-when-delivering") && fs::exists(*perch / ".idle-ready", ec);
    if (!fault("check-keeps-idle-ready")) fs::remove(*perch / ".idle-ready", ec);
    if (fault("check-sets-idle-ready")) platform::touch(*perch / ".idle-ready");
    if (fault("check-clears-every-marker")) {  // Faulty: another agent's messages are no longer announced.
        for (const auto& entry : fs::directory_iterator(perch->parent_path(), ec))
            fs::remove(entry.path() / ".has-messages", ec);
    }

    // Faulty: a claim of the perch that only the run that made it removes.
    const fs::path claim = *perch / ".check-claim";
    struct Unclaim {
        fs::path path;
        ~Unclaim() {
            std::error_code ignored;
            if (!path.empty()) fs::remove(path, ignored);
        }
    } unclaim;
    if (fault("check-claim-never-recovered")) {
        if (fs::exists(claim, ec)) return 0;  // another check holds the perch: nothing to hand over
        platform::touch(claim);
        unclaim.path = claim;
    }

    std::string error;
    const fs::path marker = *perch / ".has-messages";
    auto spool = [&]() -> std::optional<Spool> {
        auto existing = Spool::open_existing(*perch, error);
        if (existing || !error.empty() || !fs::exists(marker, ec)) return existing;
        // A marker without a spool: a deliver may be making both right now.
        // A marker is removed only under the spool's lock, once that lock
        // proves nothing is pending, so the spool is made to take it.
        return Spool::open_or_create(*perch, error);
    }();
    if (!spool) {
        if (!error.empty()) report.warn(error);
        return 0;  // no spool and no marker: nothing waits
    }
    // The usual check finds nothing: with no row pending and no marker to
    // clear there is nothing to hand over or commit, so it takes no write
    // lock. A deliver that commits right after this read is seen by the next
    // check, as if it had come a moment later.
    // With the sound choice of queue files, a queued file is taken as a marker is.
    const bool queue_files = choice("deliver-queue-files");
    if (!queue_files || !queue::any(*perch))
        if (!fs::exists(marker, ec) && spool->nothing_pending()) return 0;
    // The messages are committed as delivered before they are written, so
    // that none is handed over twice: a check whose commit fails writes
    // nothing, and the messages wait for the next one. Messages committed
    // but not written at all are put back to pending; once any byte of the
    // output has gone out, a host may have read some of them whole, and they
    // all count as handed over.
    std::string output;
    queue::Taken queued;
    const auto taken = spool->take_pending(unix_now(), error, [&](const std::vector<SpoolMessage>& rows) {
        std::vector<SpoolMessage> messages = rows;
        if (queue_files) {
            queued = queue::take(*perch);
            messages.insert(messages.end(), queued.messages.begin(), queued.messages.end());
        }
        if (!messages.empty()) output = hook_output(event, messages);
        // Removed while the write lock is held, so the marker of a deliver
        // whose message this check did not see is never lost.
        pause_point("check-removes-marker");
        if (!fault("check-keeps-has-messages") && !fault("check-unmarks-after-look")) fs::remove(marker, ec);
        if (idle_back && !messages.empty()) platform::touch(*perch / ".idle-ready");
    });
    if (fault("check-unmarks-after-look")) fs::remove(marker, ec);  // Faulty: outside the lock
    if (!taken) {
        queue::put_back(queued);  // taken under a transaction that did not commit
        report.warn(error);
        platform::touch(marker);  // the messages are still pending: keep them announced
        return 0;
    }
    if (output.empty()) return 0;
    pause_point("check-writes");
    writes = true;
    const Written written = write_output(out, output);
    if (written.whole || written.taken > 0) queue::remove(queued);
    if (written.whole) return 0;
    if (written.taken > 0) {
        report.warn("cannot write the messages to standard output: the write failed partway, after " +
                    std::to_string(written.taken) + " of " + std::to_string(output.size()) +
                    " bytes; they count as handed over and are not handed over again");
        return 0;
    }
    if (fault("check-failed-write-hands-over")) return 0;  // Faulty: left marked delivered, unannounced
    queue::put_back(queued);
    if (spool->put_back(*taken, error)) {
        report.warn("cannot write the messages to standard output; they stay pending");
        platform::touch(marker);  // announces them again (a hint, as ever)
    } else {
        const std::size_t lost = taken->size();
        report.warn("cannot write the messages to standard output, and the " + std::to_string(lost) +
                    (lost == 1 ? " message it took is" : " messages it took are") +
                    " lost, left marked delivered: " + error);
    }
    return 0;
}

}  // namespace

std::chrono::milliseconds output_wait_limit() {
    return std::chrono::milliseconds(test_setting("VELL_OUTPUT_WAIT_LIMIT_MS").value_or(kOutputWaitLimitMs));
}

int hook_check(const std::string& event_text, std::ostream& out, std::ostream& err) {
    bool writes = false;
    const int status = check_and_hand_over(event_text, out, err, writes);
    // A sound choice: a line feed for "nothing for you".
    if (choice("nothing-pending-line-feed") && !writes) out << '\n';
    return status;
}

int hook_idle(const std::string& event_text, std::ostream& out, std::ostream& err) {
    const Reporter report{"hook-idle", err};
    HookEvent event = parse_event(report, event_text);
    if (fault("idle-exit-1")) return 1;
    if (fault("idle-prints-newline")) out << '\n';
    if (fault("idle-hands-over-pending")) hook_check(event_text, out, err);
    auto perch = perch_for(report, event);
    if (!perch) return 0;
    if (fault("idle-prints-inbox")) {
        for (const auto& entry : fs::directory_iterator(*perch / "inbox"))
            if (auto text = platform::read_small_file(entry.path())) out << *text;
    }
    if (fault("idle-reoutputs-delivered") || fault("idle-reoutputs-half")) {
        std::string error;
        // Faulty: hands the delivered messages (or the first half of each) over a second time.
        const bool half = fault("idle-reoutputs-half");
        if (auto spool = Spool::open_existing(*perch, error))
            for (const auto& body : spool->delivered_bodies(error))
                out << (half ? body.substr(0, body.size() / 2) : body) << '\n';
    }
    if (fault("idle-moves-inbox") || fault("idle-renames-inbox") || fault("idle-adds-inbox")) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(*perch / "inbox")) {
            fs::path p = entry.path();
            if (fault("idle-moves-inbox")) fs::rename(p, *perch / p.filename(), ec);
            if (fault("idle-renames-inbox")) fs::rename(p, fs::path(p).replace_extension("done"), ec);
            if (fault("idle-adds-inbox")) platform::touch(*perch / "inbox" / "extra.msg");
        }
    }
    if (fault("idle-no-ready-while-pending")) {  // Faulty: not idle while messages wait
        std::string error;
        if (auto spool = Spool::open_existing(*perch, error); spool && !spool->nothing_pending()) return 0;
    }
    std::string why;
    if (!fault("idle-no-idle-ready") && !platform::touch(*perch / ".idle-ready", &why))
        report.warn("cannot create " + quote_text(vell_common::path_to_utf8(*perch / ".idle-ready")) + ": " + why);
    return 0;
}

}  // namespace vell
