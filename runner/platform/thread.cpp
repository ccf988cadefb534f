/*
 * Starts threads that carry a name, a number and an output capture, and tells the joiner whether
 * their work failed. A spawn packs everything into a heap block that the new thread takes over;
 * there the identity and capture are set up, the body and its exit callbacks run, and the outcome
 * goes into a block shared with the Thread handle. Identity and callbacks live in per-thread
 * state, so threads started elsewhere can use them too. Failures are caught and reported on the
 * thread where they occur, and only a flag crosses to the joiner.
 */
#include "runner/platform/thread.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/capture.hpp"
#include "runner/failure_report.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/thread_storage.hpp"

namespace runner {

namespace detail {

// Held by both the Thread handle and the running thread, so either may go first: a detached thread
// can still store its result, and a joined handle can still read it.
struct ThreadShared {
    std::uint64_t number = 0;
    std::atomic<bool> failed{false};
};

struct ThreadAccess {
    static Thread make(std::uintptr_t handle, std::shared_ptr<ThreadShared> shared) {
        Thread thread;
        thread.handle_ = handle;
        thread.joinable_ = true;
        thread.shared_ = std::move(shared);
        return thread;
    }
};

}  // namespace detail

namespace {

constexpr std::size_t kDefaultStackSize = 2 * 1024 * 1024;

struct Identity {
    bool known = false;
    std::string name;
    std::uint64_t number = 0;
};

// What the facility keeps for each thread (see platform/thread_storage.hpp).
struct PerThread {
    Identity identity;
    std::vector<std::pair<std::function<void()>, SourceLocation>> exit_callbacks;
};
thread_local PerThread* t_state = nullptr;

PerThread& state() { return platform::per_thread(t_state); }

// 1 is the main thread's.
std::atomic<std::uint64_t> g_next_thread_number{2};

// Allocated once and never deleted, as is the fault below, so both stay usable by threads still
// running while static objects are destroyed.
std::mutex& fault_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::function<int()>& spawn_fault() {
    static auto* fault = new std::function<int()>;
    return *fault;
}

// Fills in the identity on first use for threads that did not start in thread_main. The main
// thread becomes number 1; any other draws the next number, so its number reflects when it first
// asked, not when it started.
const Identity& identity() {
    Identity& identity = state().identity;
    if (!identity.known) {
        identity.known = true;
        if (platform::native::is_main_thread()) {
            identity.name = "main";
            identity.number = 1;
        } else {
            identity.name = "<unnamed>";
            identity.number = g_next_thread_number.fetch_add(1);
        }
    }
    return identity;
}

struct ThreadStart {
    std::optional<std::string> name;
    std::function<void()> body;
    SourceLocation where;
    CaptureHandle capture;
    std::shared_ptr<detail::ThreadShared> shared;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    Identity& identity = state().identity;
    // Marked known before anything can ask, otherwise identity() would draw a second number and
    // replace the one the spawner's handle already reports.
    identity.known = true;
    identity.name = start->name ? *start->name : std::string("<unnamed>");
    identity.number = start->shared->number;
    if (start->name) platform::native::name_current_thread(*start->name);
    set_output_capture(std::move(start->capture));
    const bool failed = detail::run_as_thread(start->body, start->where);
    // Cleared only after the exit callbacks have run, so their output is still captured.
    set_output_capture(nullptr);
    start->shared->failed.store(failed);
    return nullptr;
}

}  // namespace

// The handle value is copied, but the source stops being joinable, so only one of the two can join
// or detach the thread.
Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)), shared_(std::move(other.shared_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // A thread still held here is detached, not waited for; it runs on without a handle.
        if (joinable_) detach();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) detach();
}

// Waits for the thread and returns true if its body or one of its exit callbacks failed. Shared
// state is kept, so number() still works afterwards.
bool Thread::join() {
    if (!joinable_) throw std::logic_error("join of a thread that is not joinable");
    // Cleared before the native call, so that even after an error the destructor does not detach a
    // handle that was already given to a join.
    joinable_ = false;
    const int err = platform::native::join_thread(handle_);
    if (err != 0) throw std::system_error(err, std::system_category(), "failed to join thread");
    return shared_->failed.load();
}

void Thread::detach() {
    if (!joinable_) return;
    joinable_ = false;
    platform::native::detach_thread(handle_);
}

std::uint64_t Thread::number() const { return shared_ ? shared_->number : 0; }

Thread spawn_thread(std::function<void()> body, SourceLocation where) {
    auto result = detail::try_spawn_thread(std::nullopt, true, std::move(body), where);
    if (auto* err = std::get_if<int>(&result)) {
        throw std::system_error(*err, std::system_category(), "failed to spawn thread");
    }
    return std::move(std::get<Thread>(result));
}

Thread spawn_thread(std::string name, std::function<void()> body, SourceLocation where) {
    auto result = detail::try_spawn_thread(std::move(name), true, std::move(body), where);
    if (auto* err = std::get_if<int>(&result)) {
        throw std::system_error(*err, std::system_category(), "failed to spawn thread");
    }
    return std::move(std::get<Thread>(result));
}

void at_thread_exit(std::function<void()> fn, SourceLocation where) {
    state().exit_callbacks.emplace_back(std::move(fn), where);
}

std::string_view current_thread_name() { return identity().name; }

std::uint64_t current_thread_number() { return identity().number; }

std::size_t default_stack_size() {
    // Read once, at the first spawn or query; later changes to the variable have no effect in this
    // process.
    static const std::size_t size = [] {
        const auto value = platform::environment_variable("TEST_MIN_STACK");
        return platform::stack_size_from_setting(value ? value->c_str() : nullptr);
    }();
    return size;
}

namespace platform {

// Accepts one optional leading '+' and then digits only; an empty text, a lone "+", a minus sign
// or a space gives nullopt.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 passes
        // and yields exactly UINT64_MAX, while digit 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t stack_size_from_setting(const char* value) {
    if (value == nullptr) return kDefaultStackSize;
    const auto parsed = parse_unsigned_decimal(value);
    // An unreadable or oversized setting falls back to 2 MiB, just as an unset one does; "0"
    // parses and is passed on as 0.
    if (!parsed || *parsed > SIZE_MAX) return kDefaultStackSize;
    return static_cast<std::size_t>(*parsed);
}

}  // namespace platform

namespace detail {

// Returns the joinable thread, or the error number of a failed start. An injected fault comes
// first and uses up no thread number; a failure of the native start does leave a gap in the
// numbering.
std::variant<Thread, int> try_spawn_thread(std::optional<std::string> name, bool inherit_capture,
                                           std::function<void()> body, SourceLocation where) {
    {
        std::lock_guard lock(fault_mutex());
        // The fault runs with the mutex held, so it must not itself spawn a thread or call
        // set_spawn_fault.
        if (const auto& fault = spawn_fault()) {
            if (const int err = fault(); err != 0) return err;
        }
    }
    auto shared = std::make_shared<ThreadShared>();
    shared->number = g_next_thread_number.fetch_add(1);
    auto start = std::make_unique<ThreadStart>();
    start->name = std::move(name);
    start->body = std::move(body);
    start->where = where;
    if (inherit_capture && capture_hooks_installed()) start->capture = output_capture();
    start->shared = shared;

    std::uintptr_t handle = 0;
    if (const int err = platform::native::start_thread(default_stack_size(), &thread_main, start.get(), handle);
        err != 0) {
        return err;
    }
    // The new thread may already have freed the block, so it is not touched after the start; the
    // handle is built from the separate `shared` pointer. On a failed start, the unique_ptr frees
    // it instead.
    start.release();  // owned by the new thread now
    return ThreadAccess::make(handle, std::move(shared));
}

namespace {
// Runs `fn`; a failure it raises is reported at `where` and yields true.
template <class F>
bool failed_reporting(F&& fn, const SourceLocation& where) {
    try {
        fn();
        return false;
    } catch (abi::__forced_unwind&) {
        // The C++ runtime unwinds a cancelled or exiting thread with this exception and aborts the
        // process if a handler swallows it, so it must pass through ahead of the catch-all.
        throw;
    } catch (...) {
        report_current_exception(FailureSite::from(where));
        return true;
    }
}
}  // namespace

bool run_as_thread(const std::function<void()>& body, const SourceLocation& where) {
    // Only callbacks registered from here on belong to this body: when it
    // runs on a long-lived thread, earlier ones stay with that thread.
    auto& callbacks = state().exit_callbacks;
    const std::size_t base = callbacks.size();
    bool failed = failed_reporting(body, where);
    // Callbacks run last registered first, and the size is read anew each round so that one
    // registered by a callback also runs. With base 1 and three entries, the third runs, then the
    // second, and the first stays.
    while (callbacks.size() > base) {
        // Moved out and popped before the call, because the callback may register another and make
        // the vector reallocate.
        auto [fn, at] = std::move(callbacks.back());
        callbacks.pop_back();
        // The call stands left of the ||, so a callback runs even when something before it has
        // failed.
        failed = failed_reporting(fn, at) || failed;
    }
    return failed;
}

void set_spawn_fault(std::function<int()> fault) {
    std::lock_guard lock(fault_mutex());
    spawn_fault() = std::move(fault);
}

}  // namespace detail

}  // namespace runner
