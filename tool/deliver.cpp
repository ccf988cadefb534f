#include <chrono>
#include <iostream>

#include "common/utf8.hpp"
#include "tool/commands.hpp"
#include "tool/fault.hpp"
#include "tool/perch.hpp"
#include "tool/spool.hpp"

namespace vell {
namespace {

int refuse(const std::string& what) {
    std::cerr << "vell deliver: " << what << '\n';
    return 1;
}

}  // namespace

std::string strip_final_line_feed(std::string message) {
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

int deliver(const std::string& recipient, const std::string& sender, const std::string& message) {
    if (fault("deliver-exit-1")) return refuse("injected failure");
    if (fault("deliver-exit-1-silent")) return 1;
    if (auto why = invalid_agent_id(recipient)) return refuse("invalid recipient id '" + recipient + "': " + *why);
    if (sender.empty()) return refuse("the sender id is empty");
    auto zup = zup_home();
    if (!zup) return refuse("neither ZUP_HOME nor HOME is set");
    const fs::path perch = vellery_dir(*zup) / recipient;
    std::error_code ec;
    if (!fs::is_directory(perch, ec)) return refuse("no perch for agent '" + recipient + "' at " + perch.string());

    const std::string body = vell_common::decode_utf8_lossy(strip_final_line_feed(message));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string error;
    if (!fault("deliver-stores-nothing")) {
        auto spool = Spool::open_or_create(perch, error);
        if (!spool || !spool->store(vell_common::decode_utf8_lossy(sender), body, now, error)) return refuse(error);
    }
    // The marker goes up only after the message is committed, so whoever sees
    // it will find the message.
    if (!fault("deliver-no-marker") && !touch(perch / ".has-messages"))
        return refuse("cannot create " + (perch / ".has-messages").string());
    return 0;
}

}  // namespace vell
