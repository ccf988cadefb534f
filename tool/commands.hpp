#pragma once

#include <string>
#include <vector>

namespace vell {

// Each returns the process exit status. The hook commands return 0 on every
// path: a hook must never break the agent host that runs it.
int hook_check(const std::string& event_text);
int hook_idle(const std::string& event_text);
int deliver(const std::string& recipient, const std::string& sender, const std::string& message);

// Text-level helpers, exposed for the tool's own tests.
std::string xml_escape(const std::string& text);
std::string strip_final_line_feed(std::string message);

}  // namespace vell
