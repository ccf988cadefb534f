#include "runner/platform/signals.hpp"

#include <atomic>

namespace runner::platform::detail {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_line_wait_limit{kLineWaitLimit.count()};

}  // namespace

std::chrono::milliseconds line_wait_limit() { return std::chrono::milliseconds(g_line_wait_limit.load()); }

void set_line_wait_limit(std::chrono::milliseconds limit) { g_line_wait_limit.store(limit.count()); }

}  // namespace runner::platform::detail
