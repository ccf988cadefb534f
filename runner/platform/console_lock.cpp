#include "runner/platform/console_lock.hpp"

namespace runner::platform {

std::recursive_timed_mutex& console_mutex() {
    static auto* mutex = new std::recursive_timed_mutex;
    return *mutex;
}

}  // namespace runner::platform
