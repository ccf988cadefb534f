#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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
      output_(std::move(other.output_)),
      faults_(other.faults_) {}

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
    if (pid_ > 0) native::kill_child(pid_);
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

// The one helper that ends a run's tree: the job holds everything the child
// started.

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the run's helper threads share with it: each thread owns a duplicate
// of its pipe end and a share of this state, so that a thread still blocked
// on a pipe that some process outside the job holds can be left behind
// without anything it touches going away.
struct Pumps {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::string input;
    std::uint64_t input_written = 0;
    bool input_refused = false;
    std::string kept[2];
    std::uint64_t size[2] = {0, 0};
    bool open[2] = {true, true};
    IoStatus status[2];
    std::size_t keep = 0;
    std::optional<std::size_t> reader_bytes;  // standard output closed after this many bytes
};

IoResult<UniqueHandle> duplicate(int fd) {
    HANDLE copy = nullptr;
    const auto source = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return win32::last_error();
    }
    return UniqueHandle(copy);
}

void pump_output(std::shared_ptr<Pumps> pumps, UniqueHandle pipe, int index) {
    char buf[65536];
    IoStatus status;
    // A host that goes away once it has read what it wanted.
    const std::optional<std::size_t> limit = index == 0 ? pumps->reader_bytes : std::nullopt;
    std::uint64_t read = 0;
    for (;;) {
        DWORD got = 0;
        DWORD want = sizeof buf;
        if (limit) {
            if (read >= *limit) break;
            want = static_cast<DWORD>(std::min<std::uint64_t>(want, *limit - read));
        }
        if (!::ReadFile(pipe.get(), buf, want, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_BROKEN_PIPE) status = win32::error_from(error);
            break;
        }
        if (got == 0) break;
        read += got;
        const std::lock_guard lock(pumps->mutex);
        pumps->size[index] += got;
        std::string& sink = pumps->kept[index];
        if (sink.size() < pumps->keep) sink.append(buf, std::min<std::size_t>(got, pumps->keep - sink.size()));
    }
    pipe.reset();
    const std::lock_guard lock(pumps->mutex);
    pumps->status[index] = std::move(status);
    pumps->open[index] = false;
    --pumps->running;
    pumps->changed.notify_all();
}

void pump_input(std::shared_ptr<Pumps> pumps, UniqueHandle pipe) {
    const std::string& input = pumps->input;  // fixed before the thread starts
    std::size_t written = 0;
    bool refused = false;
    while (written < input.size()) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 65536));
        if (!::WriteFile(pipe.get(), input.data() + written, chunk, &put, nullptr)) {
            refused = true;  // the child closed its input (ERROR_NO_DATA, ERROR_BROKEN_PIPE) or ended
            break;
        }
        written += put;
        const std::lock_guard lock(pumps->mutex);
        pumps->input_written = written;
    }
    pipe.reset();  // the end of the input for the child
    const std::lock_guard lock(pumps->mutex);
    pumps->input_refused = refused;
    --pumps->running;
    pumps->changed.notify_all();
}

}  // namespace

IoResult<ProcessOutput> ChildProcess::run(std::string_view input, const RunBounds& bounds) {
    output_ = ProcessOutput{};
    const auto& deadline = bounds.deadline;
    auto pumps = std::make_shared<Pumps>();
    pumps->keep = bounds.keep_bytes;
    pumps->reader_bytes = faults_.stdout_reader_bytes;
    std::optional<SteadyClock::time_point> kill_at;
    if (faults_.kill_after) kill_at = SteadyClock::now() + *faults_.kill_after;
    pumps->input.assign(input.data(), input.size());
    auto out_pipe = duplicate(stdout_.get());
    if (!out_pipe) return out_pipe.error();
    auto err_pipe = duplicate(stderr_.get());
    if (!err_pipe) return err_pipe.error();
    std::optional<UniqueHandle> in_pipe;
    if (stdin_.valid() && !input.empty()) {
        auto dup = duplicate(stdin_.get());
        if (!dup) return dup.error();
        in_pipe = std::move(dup.value());
    }
    // Only the helpers' copies stay: the child's input ends when its writer
    // is done, and nothing here holds the outputs open.
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    pumps->running = in_pipe ? 3 : 2;
    std::thread(pump_output, pumps, std::move(out_pipe.value()), 0).detach();
    std::thread(pump_output, pumps, std::move(err_pipe.value()), 1).detach();
    if (in_pipe) std::thread(pump_input, pumps, std::move(*in_pipe)).detach();

    const auto process = static_cast<HANDLE>(process_handle_);
    std::optional<SteadyClock::time_point> exited_at;
    bool timed_out = false;
    const auto outputs_done = [&] { return !pumps->open[0] && !pumps->open[1]; };
    {
        std::unique_lock lock(pumps->mutex);
        for (;;) {
            if (!output_.exited && ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
                DWORD code = 0;
                ::GetExitCodeProcess(process, &code);
                output_.exited = true;
                output_.exit_code = static_cast<int>(code);
                exited_at = SteadyClock::now();
            }
            if (output_.exited && outputs_done()) break;
            if (deadline && SteadyClock::now() >= *deadline) {
                timed_out = true;
                break;
            }
            if (kill_at && !output_.exited && !output_.killed && SteadyClock::now() >= *kill_at) {
                output_.killed = true;
                kill_tree();
            }
            // The child's end has no place among the helpers' notices: it
            // is looked at every few milliseconds.
            auto until = SteadyClock::now() + std::chrono::milliseconds(5);
            if (deadline && *deadline < until) until = *deadline;
            if (kill_at && !output_.killed && *kill_at < until) until = *kill_at;
            pumps->changed.wait_until(lock, until);
        }
        output_.stdout_open = pumps->open[0];
        output_.stderr_open = pumps->open[1];
    }
    if (timed_out) {
        if (exited_at && (output_.stdout_open || output_.stderr_open)) {
            output_.held_after_exit = SteadyClock::now() - *exited_at;
        }
    } else if (exited_at) {
        output_.held_after_exit = SteadyClock::now() - *exited_at;
    }
    // Ending the tree closes every write end of both pipes (no process
    // outside the job holds one) and the read end of the input, so the
    // helpers end; they are waited for kChildEndLimit at most.
    kill_tree();
    bool helpers_done = false;
    {
        std::unique_lock lock(pumps->mutex);
        helpers_done = pumps->changed.wait_for(lock, live::kChildEndLimit, [&] { return pumps->running == 0; });
        output_.input_written = pumps->input_written;
        output_.input_refused = pumps->input_refused;
        output_.stdout_size = pumps->size[0];
        output_.stderr_size = pumps->size[1];
        if (helpers_done) {
            output_.stdout_bytes = std::move(pumps->kept[0]);
            output_.stderr_bytes = std::move(pumps->kept[1]);
        } else {
            output_.stdout_bytes = pumps->kept[0];  // a helper still holds the state: a copy
            output_.stderr_bytes = pumps->kept[1];
        }
    }
    const int code = reap();
    if (timed_out) return IoError{std::make_error_code(std::errc::timed_out), "timed out"};
    if (!output_.exited) {
        output_.exited = true;
        output_.exit_code = code;
    }
    if (helpers_done) {
        for (IoStatus& status : pumps->status) {
            if (!status.ok()) return status.take_error();
        }
    }
    return std::move(output_);
}

// A run's processes are held by its job object alone: nothing is kept
// between runs.
void end_run_helpers() noexcept { finish_abandoned_sweep(); }

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace runner::platform
