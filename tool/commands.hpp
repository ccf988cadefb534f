#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace vell {

// Each returns the process exit status and writes only to `out` and `err`
// (main passes standard output and standard error; the fuzz targets pass
// string streams). The hook commands return 0 on every path: a hook must
// never break the agent host that runs it.
int hook_check(const std::string& event_text, std::ostream& out, std::ostream& err);
int hook_idle(const std::string& event_text, std::ostream& out, std::ostream& err);
int deliver(const std::string& recipient, const std::string& sender, const std::string& message, std::ostream& err);

// How long a write to standard output waits for a reader that makes no room
// (a full non-blocking pipe) before it fails there: 10 s (a test may set
// another in the faulty build).
std::chrono::milliseconds output_wait_limit();

// The message as deliver stores it: without one final line feed.
std::string strip_final_line_feed(std::string message);

}  // namespace vell
