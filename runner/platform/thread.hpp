#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runner/check.hpp"

namespace runner {

namespace detail {
struct ThreadShared;
struct ThreadAccess;
}  // namespace detail

// A thread started by the suite's thread facility. Move-only. Dropping a
// handle that was neither joined nor detached detaches the thread.
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const { return joinable_; }
    // Waits for the thread to end. True when it ended by a failure: its body
    // or one of its thread-exit callbacks threw. Throws std::logic_error when
    // not joinable.
    bool join();
    void detach();
    // The thread's number, as its failure reports show it.
    std::uint64_t number() const;

private:
    friend struct detail::ThreadAccess;
    std::uintptr_t handle_ = 0;  // the system's handle (platform::native)
    bool joinable_ = false;
    std::shared_ptr<detail::ThreadShared> shared_;
};

// Starts `body` on a new thread with the facility's stack size. When the
// capture hooks are installed the new thread begins with the caller's output
// capture. A failure raised by `body` is reported (at `where` unless it
// carries its own place) and makes join() return true. Throws
// std::system_error when the system refuses the thread.
Thread spawn_thread(std::function<void()> body, SourceLocation where = SourceLocation::current());
// The same, for a thread named `name`.
Thread spawn_thread(std::string name, std::function<void()> body, SourceLocation where = SourceLocation::current());

// Registers `fn` to run when the calling thread's body has ended: on threads
// of the facility after their body returns (or fails), and on test workers
// after the test's completion has been sent. Callbacks run last-registered
// first; one that throws is reported and marks the thread as ended by a
// failure. On other threads (the main thread, foreign threads) the callbacks
// are dropped unrun when the thread ends.
void at_thread_exit(std::function<void()> fn, SourceLocation where = SourceLocation::current());

// The calling thread's full name: "main" for the process's main thread, the
// given name for named facility threads, else "<unnamed>".
std::string_view current_thread_name();
// The calling thread's number: 1 for the main thread, then one per thread in
// the order the process first meets them (facility threads at creation).
std::uint64_t current_thread_number();

// The stack size of facility threads: TEST_MIN_STACK when it holds a decimal
// number of bytes (an optional leading "+"), else 2 MiB. Read once.
std::size_t default_stack_size();

namespace platform {
// An unsigned decimal number as the runner's environment settings write it:
// an optional leading "+", then one or more digits, nothing else, at most
// 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// The stack size that a TEST_MIN_STACK value gives.
std::size_t stack_size_from_setting(const char* value);

// The system's side of the facility, implemented once per system
// (posix/thread.cpp, windows/thread.cpp).
namespace native {
using ThreadEntry = void* (*)(void* arg);
// Starts entry(arg) on a new thread with a stack of `stack` bytes (rounded
// up as the system needs). Returns 0, or the system's error number when the
// thread is refused (EAGAIN when resources are short).
int start_thread(std::size_t stack, ThreadEntry entry, void* arg, std::uintptr_t& handle);
// Waits for the thread to end and releases its handle; 0 or an error number.
int join_thread(std::uintptr_t handle);
// Lets the thread release itself when it ends.
void detach_thread(std::uintptr_t handle);
// Gives the calling thread `name` where the system keeps thread names (on
// Linux the first 15 bytes; on Windows through SetThreadDescription, where
// the system has it).
void name_current_thread(const std::string& name);
// Whether the calling thread is the process's main thread.
bool is_main_thread();
}  // namespace native
}  // namespace platform

namespace detail {
// Starts a thread; returns the system's error number when it is refused.
// `inherit_capture` lets the new thread take the caller's capture when the
// capture hooks are installed.
std::variant<Thread, int> try_spawn_thread(std::optional<std::string> name, bool inherit_capture,
                                           std::function<void()> body,
                                           SourceLocation where = SourceLocation::current());

// Runs `body` as the whole life of a thread, on the calling thread: failures
// are reported, then the thread-exit callbacks run. True when anything
// failed.
bool run_as_thread(const std::function<void()>& body, const SourceLocation& where);

// Test seam: consulted before every thread the facility creates; a non-zero
// result is returned as the creation's error number instead of creating the
// thread. Pass an empty function to remove it.
void set_spawn_fault(std::function<int()> fault);
}  // namespace detail

}  // namespace runner
