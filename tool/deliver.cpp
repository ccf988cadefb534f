#include <algorithm>
#include <chrono>
#include <ostream>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "tool/commands.hpp"
#include "tool/fault.hpp"
#include "tool/perch.hpp"
#include "tool/platform/files.hpp"
#include "tool/queue.hpp"
#include "tool/spool.hpp"

namespace vell {
namespace {

int refuse(std::ostream& err, const std::string& what) {
    err << "vell deliver: " << what << '\n';
    return 1;
}

}  // namespace

std::string strip_final_line_feed(std::string message) {
    if (fault("deliver-first-line-only")) message.resize(std::min(message.size(), message.find('\n')));
    if (!message.empty() && message.back() == '\n') message.pop_back();
    if (fault("deliver-trims-trailing-space"))
        while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                                    message.back() == '\n'))
            message.pop_back();
    return message;
}

int deliver(const std::string& recipient, const std::string& sender, const std::string& input, std::ostream& err) {
    if (fault("deliver-exit-1")) return refuse(err, "injected failure");
    // A sound choice: a leading U+FEFF taken for an encoding mark.
    const bool marked = choice("deliver-drops-byte-order-mark") && input.starts_with("\xEF\xBB\xBF");
    const std::string& message = marked ? input.substr(3) : input;
    if (fault("deliver-exit-1-silent")) return 1;
    if (auto why = invalid_agent_id(recipient))
        return refuse(err, "invalid recipient id " + quote_text(recipient) + ": " + *why);
    if (sender.empty()) return refuse(err, "the sender id is empty");
    if (fault("deliver-refuses-non-ascii-id") &&
        std::any_of(recipient.begin(), recipient.end(), [](char c) { return (c & 0x80) != 0; }))
        return refuse(err, "invalid recipient id " + quote_text(recipient) + ": it is not ASCII");
    auto zup = zup_home();
    if (!zup) return refuse(err, "neither ZUP_HOME nor HOME is set");
    const fs::path perch = perch_dir(vellery_dir(*zup), recipient);
    std::error_code ec;
    if (!fs::is_directory(perch, ec))
        return refuse(err, "no perch for agent " + quote_text(recipient) + " at " + quote_text(vell_common::path_to_utf8(perch)));

    const std::string body = vell_common::decode_utf8_lossy(strip_final_line_feed(message));
    if (choice("empty-body-refused") && body.empty()) return refuse(err, "the message is empty; nothing was stored");
    // A sound choice: the stamp in milliseconds.
    const auto now = choice("created-at-milliseconds")
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()
                         : std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::string error;
    if (choice("deliver-queue-files")) {  // a sound choice: kept in files of the tool's own
        auto spool = Spool::open_or_create(perch, error);
        if (!spool || !spool->in_write_transaction("cannot queue the message", error, [&](std::string& why) {
                return queue::add(perch, vell_common::decode_utf8_lossy(sender), body, why);
            }))
            return refuse(err, error);
    } else if (fault("deliver-writes-in-two-steps") && body.size() > 64) {
        // Faulty: a long message is committed with its first 64 bytes, then
        // made whole in a transaction of its own.
        auto spool = Spool::open_or_create(perch, error);
        if (!spool || !spool->store(vell_common::decode_utf8_lossy(sender), body.substr(0, 64), now, error) ||
            !spool->complete_last(body, error))
            return refuse(err, error);
    } else if (fault("deliver-two-commits-in-one-turn") && body.size() > 64) {
        // Faulty: the first 64 bytes are committed, then the whole, while
        // the turn is held: no check comes between, a kill may.
        auto spool = Spool::open_or_create(perch, error);
        if (!spool || !spool->store_in_two_commits(vell_common::decode_utf8_lossy(sender), body.substr(0, 64), body,
                                                   now, error))
            return refuse(err, error);
    } else if (!fault("deliver-stores-nothing")) {
        auto spool = Spool::open_or_create(perch, error);
        if (!spool || !spool->store(vell_common::decode_utf8_lossy(sender), body, now, error))
            return refuse(err, error);
    }
    // The marker goes up only after the message is committed, so whoever sees
    // it will find the message. It is only a hint (hook-check finds a pending
    // row without it): once the message is stored, the delivery has
    // succeeded, and a caller that retried on failure would store it twice.
    fs::path marker = perch / ".has-messages";
    // Faulty: the marker goes to the sender's perch when the sender has one.
    if (fault("deliver-marker-to-sender") && !invalid_agent_id(sender) &&
        fs::is_directory(perch_dir(vellery_dir(*zup), sender), ec))
        marker = perch_dir(vellery_dir(*zup), sender) / ".has-messages";
    std::string why;
    if (!fault("deliver-no-marker") && !platform::touch(marker, &why)) {
        err << "vell deliver: warning: the message is stored, but its marker " << quote_text(vell_common::path_to_utf8(marker))
            << " cannot be created: " << why
            << "; the next hook-check hands the message over all the same\n";
    }
    return 0;
}

}  // namespace vell
