#include "runner/platform/process.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runner/platform/live_resources.hpp"
#include "runner/platform/windows/command_line.hpp"
#include "runner/platform/windows/win32.hpp"

namespace runner::platform {
namespace {

using win32::UniqueHandle;

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

// Neither end is inheritable; the child's end is made so just before the
// start, and the start lists it explicitly.
IoResult<Pipe> make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return win32::last_error();
    return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

IoResult<UniqueFd> to_fd(UniqueHandle& handle, int flags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY);
    if (fd < 0) return IoError::from_errno(errno);
    handle.release();  // owned by the descriptor now
    return UniqueFd(fd);
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* p = block; *p != L'\0';) {
        const std::wstring_view entry(p);
        entries.push_back(win32::narrow(entry));
        p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

std::wstring environment_block(const EnvOverrides& env) {
    std::wstring block;
    for (const std::string& entry : windows::merged_environment(inherited_environment(), env)) {
        block += win32::widen(entry);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// The attribute list that limits what the child inherits to `handles`.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    IoResult<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return win32::last_error();
        list_ = list;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return win32::last_error();
        }
        return list;
    }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads a pipe to its end.
IoStatus drain(HANDLE pipe, std::string& sink) {
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) return {};  // the writer closed: the end
            return win32::error_from(error);
        }
        if (got == 0) return {};
        sink.append(buf, got);
    }
}

// A job that ends its processes when its last handle closes, named so that
// the live-resource sweep can end it by the child's id alone.
IoResult<UniqueHandle> make_job(DWORD child_id) {
    UniqueHandle job(::CreateJobObjectW(nullptr, win32::run_job_name(child_id).c_str()));
    if (job.get() == nullptr) return win32::last_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return win32::last_error();
    }
    return job;
}

}  // namespace

std::wstring win32::run_job_name(DWORD child_id) {
    return L"Local\\vell-tool-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(child_id);
}

IoResult<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                           const EnvOverrides& env) {
    auto in = make_pipe();
    if (!in) return in.error();
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();
    const HANDLE child_ends[] = {in.value().read.get(), out.value().write.get(), err.value().write.get()};
    for (const HANDLE end : child_ends) {
        if (!::SetHandleInformation(end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return win32::last_error();
    }
    HandleList handles({child_ends[0], child_ends[1], child_ends[2]});
    auto list = handles.build();
    if (!list) return list.error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_ends[0];
    startup.StartupInfo.hStdOutput = child_ends[1];
    startup.StartupInfo.hStdError = child_ends[2];
    startup.lpAttributeList = list.value();

    const std::wstring application = win32::path_from_utf8(program).native();
    std::wstring line = win32::widen(windows::command_line(program, args));
    std::wstring environment = environment_block(env);
    PROCESS_INFORMATION info{};
    const live::Lock held = live::hold();
    // Started suspended, so that it is in its job before it runs and nothing
    // it starts can be outside.
    const auto create = [&] {
        return ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                environment.data(), nullptr, &startup.StartupInfo, &info);
    };
    if (!win32::create_suspended_process(create)) return win32::last_error();
    UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);
    auto job = make_job(info.dwProcessId);
    if (job && !::AssignProcessToJobObject(job.value().get(), process.get())) job = win32::last_error();
    if (!job || ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const IoError error = job ? win32::last_error() : job.error();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        return error;
    }
    live::add_child(held, static_cast<pid_t>(info.dwProcessId));

    // The child holds its ends now; the parent's copies would keep its
    // outputs from ever ending.
    in.value().read.reset();
    out.value().write.reset();
    err.value().write.reset();
    ChildProcess child(static_cast<pid_t>(info.dwProcessId), UniqueFd(), UniqueFd(), UniqueFd());
    child.process_handle_ = process.release();
    child.job_handle_ = job.value().release();
    auto stdin_fd = to_fd(in.value().write, _O_WRONLY);
    auto stdout_fd = to_fd(out.value().read, _O_RDONLY);
    auto stderr_fd = to_fd(err.value().read, _O_RDONLY);
    if (!stdin_fd) return stdin_fd.error();
    if (!stdout_fd) return stdout_fd.error();
    if (!stderr_fd) return stderr_fd.error();
    child.stdin_ = std::move(stdin_fd.value());
    child.stdout_ = std::move(stdout_fd.value());
    child.stderr_ = std::move(stderr_fd.value());
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      program_pid_(other.program_pid_),
      process_handle_(std::exchange(other.process_handle_, nullptr)),
      job_handle_(std::exchange(other.job_handle_, nullptr)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      output_(std::move(other.output_)) {}

ChildProcess::~ChildProcess() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0) {
        kill_tree();
        reap();
    }
}

void ChildProcess::kill_tree() noexcept {
    if (job_handle_ != nullptr) ::TerminateJobObject(static_cast<HANDLE>(job_handle_), 1);
    ::TerminateProcess(static_cast<HANDLE>(process_handle_), 1);
}

int ChildProcess::reap() {
    const auto process = static_cast<HANDLE>(process_handle_);
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    // Forgotten before its handle closes: while the handle is open, the
    // system cannot give its id to another process, so a sweep never ends a
    // stranger.
    (void)live::reap_exited_child(pid_);
    ::CloseHandle(process);
    process_handle_ = nullptr;
    // The job's last handle: what is left of the tree ends with it.
    if (job_handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(job_handle_));
    job_handle_ = nullptr;
    pid_ = -1;
    return static_cast<int>(code);
}

IoStatus ChildProcess::write_stdin(std::string_view bytes) { return write_all(stdin_.get(), bytes); }

IoResult<ProcessOutput> ChildProcess::collect(std::optional<std::chrono::steady_clock::time_point> deadline) {
    stdin_.reset();
    output_ = ProcessOutput{};
    // Both outputs at once, each on a helper thread of its own; this thread
    // waits for both to end, until the deadline when there is one.
    struct Readers {
        std::mutex mutex;
        std::condition_variable ended;
        int running = 2;
    } readers;
    IoStatus statuses[2];
    std::string* sinks[2] = {&output_.stdout_bytes, &output_.stderr_bytes};
    const HANDLE pipes[2] = {reinterpret_cast<HANDLE>(::_get_osfhandle(stdout_.get())),
                             reinterpret_cast<HANDLE>(::_get_osfhandle(stderr_.get()))};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            statuses[i] = drain(pipes[i], *sinks[i]);
            // A failed read leaves the child running: end it, so that the
            // other output ends too.
            if (!statuses[i].ok()) kill_tree();
            const std::lock_guard lock(readers.mutex);
            --readers.running;
            readers.ended.notify_all();
        });
    }
    bool timed_out = false;
    {
        std::unique_lock lock(readers.mutex);
        if (deadline) {
            timed_out = !readers.ended.wait_until(lock, *deadline, [&] { return readers.running == 0; });
        } else {
            readers.ended.wait(lock, [&] { return readers.running == 0; });
        }
    }
    // Ending the tree closes every write end of both pipes (no process
    // outside the job holds one), so the readers end.
    if (timed_out) kill_tree();
    for (std::thread& t : threads) t.join();
    stdout_.reset();
    stderr_.reset();
    if (!timed_out) {
        if (!statuses[0].ok()) return statuses[0].take_error();
        if (!statuses[1].ok()) return statuses[1].take_error();
    }
    if (!timed_out && deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        const auto limit = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
        timed_out = ::WaitForSingleObject(static_cast<HANDLE>(process_handle_), limit) == WAIT_TIMEOUT;
        if (timed_out) kill_tree();
    }
    if (timed_out) {
        reap();
        return IoError{std::make_error_code(std::errc::timed_out), "timed out"};
    }
    ProcessOutput result = output_;
    result.exit_code = reap();
    return result;
}

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace runner::platform
