/*
 * Wraps pthreads behind an integer handle: start_thread yields it, and either join_thread or
 * detach_thread uses it up, once. Starting and joining return a pthread error number, 0 for
 * success.
 */
#include "runner/platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a pthread_t must fit the facility's handle");

namespace runner::platform::native {
namespace {

// The system keeps at most 15 bytes of a thread's name.
constexpr std::size_t kOsNameLimit = 15;

pthread_t from_handle(std::uintptr_t handle) { return static_cast<pthread_t>(handle); }

}  // namespace

int start_thread(std::size_t stack, ThreadEntry entry, void* arg, std::uintptr_t& handle) {
    pthread_attr_t attr;
    if (const int err = ::pthread_attr_init(&attr); err != 0) return err;
    const long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
    // pthread_attr_setstacksize refuses a size below the minimum, so a small request, 0 included,
    // is raised to it.
    if (minimum > 0 && stack < static_cast<std::size_t>(minimum)) stack = static_cast<std::size_t>(minimum);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) {
        const auto page_size = static_cast<std::size_t>(page);
        // Rounds up to whole pages: with pages of 4096 bytes, 20000 becomes 20480.
        stack = (stack + page_size - 1) / page_size * page_size;
    }
    int err = ::pthread_attr_setstacksize(&attr, stack);
    pthread_t thread{};
    if (err == 0) err = ::pthread_create(&thread, &attr, entry, arg);
    ::pthread_attr_destroy(&attr);
    // On failure the caller's handle stays as it was.
    if (err == 0) handle = static_cast<std::uintptr_t>(thread);
    return err;
}

int join_thread(std::uintptr_t handle) { return ::pthread_join(from_handle(handle), nullptr); }

void detach_thread(std::uintptr_t handle) { ::pthread_detach(from_handle(handle)); }

void name_current_thread(const std::string& name) {
    // pthread_setname_np refuses a longer name outright instead of cutting it.
    const std::string os_name = name.substr(0, kOsNameLimit);
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return ::gettid() == ::getpid(); }

}  // namespace runner::platform::native
