#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"

#include "runner/platform/live_resources.hpp"
#include "runner/platform/posix/process_tree.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace runner::platform {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

IoResult<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return IoError::from_errno(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever the calling thread has set up for itself, in a process group
    // of its own: a signal typed at the terminal reaches the suite alone,
    // whose sweep then ends the tree. The child never reads the terminal
    // (its input is a pipe or /dev/null), so being outside the terminal's
    // foreground group costs it nothing.
    void own_group_with_default_signals() {
        sigset_t none, pipe_only;
        sigemptyset(&none);
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &pipe_only);
        posix_spawnattr_setpgroup(&attr, pid_t{0});
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

}  // namespace

std::vector<std::string> merged_environment(char** inherited, const EnvOverrides& env) {
    std::vector<std::string> out;
    for (char** p = inherited; p != nullptr && *p != nullptr; ++p) {
        std::string_view entry(*p);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : env) replaced = replaced || key == name;
        if (!replaced) out.emplace_back(entry);
    }
    // When a name is given more than once, the last value wins.
    for (std::size_t i = 0; i < env.size(); ++i) {
        bool overridden_later = false;
        for (std::size_t k = i + 1; k < env.size(); ++k) overridden_later = overridden_later || env[k].first == env[i].first;
        if (!overridden_later) out.push_back(env[i].first + "=" + env[i].second);
    }
    return out;
}

namespace {

// The supervisor this build made, unless VELL_TEST_NO_SUPERVISOR=1 asks for
// the process group alone.
const char* supervisor_path() {
#ifdef VELL_RUN_SUPERVISOR
    const char* off = std::getenv("VELL_TEST_NO_SUPERVISOR");
    if (off != nullptr && std::string_view(off) == "1") return nullptr;
    return VELL_RUN_SUPERVISOR;
#else
    return nullptr;
#endif
}

// One record of the supervisor: a kind byte, three bytes of padding and a
// 32-bit value.
struct Record {
    char kind = 0;
    std::int32_t value = 0;
};
constexpr std::size_t kRecordSize = 8;

Record decode(const char* bytes) {
    Record r;
    r.kind = bytes[0];
    std::memcpy(&r.value, bytes + 4, sizeof r.value);
    return r;
}

// How often a run looks whether its supervisor is stopped: a stopped
// supervisor never says a word again, so nothing else would wake the run.
constexpr std::chrono::milliseconds kStopCheck{20};

// Reads one whole record of the supervisor `pid`; none when the socket ends
// or fails, or the supervisor is stopped (it would never send it).
std::optional<Record> read_record(int fd, pid_t pid) {
    char bytes[kRecordSize];
    std::size_t got = 0;
    while (got < kRecordSize) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(kStopCheck.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) {
            if (native::is_stopped(pid)) return std::nullopt;
            continue;
        }
        const ssize_t n = ::read(fd, bytes + got, kRecordSize - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return decode(bytes);
}

std::string signal_text(int signal_number) {
    const char* name = ::sigabbrev_np(signal_number);
    return "signal " + std::to_string(signal_number) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// --- the starter: supervisors made by clone, without an exec --------------
//
// The first supervised run starts one vell_run_supervisor --starter (see
// run_supervisor.cpp), and every run after that asks it for the run's
// supervisor: a clone of the starter, made a child of this process
// (CLONE_PARENT), so it is waited for, watched and recorded as one started
// here would be, at the cost of a fork of a small static process instead of
// an exec. The starter is this process's child too, but no run's: it holds
// no process, and the orphan sweep leaves it alone (native::is_run_starter).
// Where it cannot start or answer, the run starts its supervisor by exec.
// Everything here is under the live-resource lock.

struct Starter {
    std::atomic<pid_t> pid{-1};
    int fd = -1;
    std::atomic<bool> closed{false};  // the process is ending: no starter any more
};

Starter& starter() {
    static auto* instance = new Starter;  // never destroyed: threads left running at exit may reach it
    return *instance;
}

// How long a run waits for the starter's answer; a starter that does not
// answer (stopped, say) is ended, and the run starts its supervisor by exec.
constexpr std::chrono::milliseconds kStarterAnswer{500};

void end_starter_held() noexcept {
    Starter& s = starter();
    const pid_t pid = s.pid.load();
    if (pid <= 0) return;
    ::close(s.fd);  // it exits when its socket closes
    s.fd = -1;
    if (!native::wait_exited_child(pid, std::chrono::steady_clock::now() + kStarterAnswer)) {
        ::kill(pid, SIGKILL);
        (void)native::wait_exited_child(pid, std::chrono::steady_clock::time_point::max());
    }
    native::wait_child(pid, nullptr);
    s.pid.store(-1);
}

// At exit, without the lock (a thread left running, or the exit sweep, may
// hold it for good): the starter is told to go by the end of its socket, its
// number kept, and waited for a moment, so that it has gone when this
// process has.
void end_starter_at_exit() {
    Starter& s = starter();
    s.closed = true;
    const pid_t pid = s.pid.load();
    if (pid <= 0) return;
    ::shutdown(s.fd, SHUT_RDWR);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // reaped already
    (void)native::wait_exited_child(pid, std::chrono::steady_clock::now() + kStarterAnswer);
}

bool start_starter(const char* supervisor) {
    Starter& s = starter();
    if (s.closed) return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pair[1], 3);
    setup.own_group_with_default_signals();  // as every child of the suite
    std::string program(supervisor);
    std::string flag("--starter");
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, supervisor, &setup.actions, &setup.attr, argv, environ);
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        return false;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(end_starter_at_exit); });
    s.fd = pair[0];
    s.pid.store(pid);
    return true;
}

// Asks the starter for a supervisor of `argv` (the program and its
// arguments) with `envp` and the run's four descriptors; its pid, or -1
// when the starter cannot make it (the run then starts one by exec).
pid_t start_by_starter(const char* supervisor, const std::vector<char*>& argv, const std::vector<std::string>& env,
                       const int (&fds)[4]) {
#ifdef VELL_RUN_STARTER
    constexpr bool kStarter = true;
#else
    constexpr bool kStarter = false;
#endif
    Starter& s = starter();
    if (!kStarter || (s.pid.load() <= 0 && !start_starter(supervisor))) return -1;
    std::string request(2 * sizeof(std::uint32_t), '\0');
    const std::uint32_t counts[2] = {static_cast<std::uint32_t>(argv.size() - 1), static_cast<std::uint32_t>(env.size())};
    std::memcpy(request.data(), counts, sizeof counts);
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) request.append(argv[i]).push_back('\0');
    for (const std::string& e : env) request.append(e).push_back('\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec part{request.data(), request.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t sent = -1;
    while ((sent = ::sendmsg(s.fd, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0 && errno == EMSGSIZE) return -1;  // a request too large for the socket: this run by exec
    char answer[kRecordSize];
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStarterAnswer;
    while (sent >= 0 && got < kRecordSize) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(s.fd, answer + got, kRecordSize - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < kRecordSize) {
        // Gone, stopped or confused: ended, and the next run starts another.
        if (s.pid.load() > 0) ::kill(s.pid.load(), SIGKILL);
        end_starter_held();
        return -1;
    }
    const Record r = decode(answer);
    return r.kind == 'P' && r.value > 0 ? static_cast<pid_t>(r.value) : -1;
}

}  // namespace

namespace native {
bool is_run_starter(pid_t pid) noexcept { return pid > 0 && starter().pid.load() == pid; }
}  // namespace native

void end_run_helpers() noexcept {
    {
        const live::Lock held = live::hold();
        end_starter_held();
    }
    finish_abandoned_sweep();
}

IoResult<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                           const EnvOverrides& env) {
    auto in = make_pipe();
    if (!in) return in.error();
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();
    const char* const supervisor = supervisor_path();
    UniqueFd control_ours;
    UniqueFd control_theirs;
    if (supervisor != nullptr) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return IoError::from_errno(errno);
        control_ours = UniqueFd(pair[0]);
        control_theirs = UniqueFd(pair[1]);
    }

    SpawnSetup setup;
    // dup2 clears close-on-exec on the child's copies only.
    posix_spawn_file_actions_adddup2(&setup.actions, in.value().read.get(), 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.value().write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.value().write.get(), 2);
    if (supervisor != nullptr) posix_spawn_file_actions_adddup2(&setup.actions, control_theirs.get(), 3);
    setup.own_group_with_default_signals();

    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 2);
    if (supervisor != nullptr) argv_store.emplace_back(supervisor);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = merged_environment(environ, env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Should a supervisor die, what was below it comes here, to be ended.
    if (supervisor != nullptr) native::become_subreaper();
    pid_t pid = -1;
    {
        const live::Lock held = live::hold();
        if (supervisor != nullptr) {
            const int fds[4] = {in.value().read.get(), out.value().write.get(), err.value().write.get(),
                                control_theirs.get()};
            const std::vector<char*> run_argv(argv.begin() + 1, argv.end());
            pid = start_by_starter(supervisor, run_argv, env_store, fds);
        }
        if (pid < 0) {
            const int rc = ::posix_spawn(&pid, argv_store.front().c_str(), &setup.actions, &setup.attr, argv.data(),
                                         envp.data());
            if (rc != 0) return IoError::from_errno(rc);
        }
        native::note_supervised(pid, supervisor != nullptr);
        live::add_child(held, pid);
    }
    ChildProcess child(pid, std::move(in.value().write), std::move(out.value().read), std::move(err.value().read));
    if (supervisor != nullptr) {
        control_theirs.reset();
        child.control_ = std::move(control_ours);
        // The supervisor says at once whether the program runs. One that
        // says nothing was killed or stopped, by the program itself, maybe,
        // which may have run already: that is the run's failure, not its
        // start's, and run() says what became of the supervisor.
        const std::optional<Record> first = read_record(child.control_.get(), pid);
        if (!first) {
            child.program_pid_ = -1;
            return child;
        }
        if (first->kind != 'S') {
            const int error = first->kind == 'E' ? first->value : EIO;
            return IoError::from_errno(error);  // the child's destructor reaps the supervisor
        }
        child.program_pid_ = first->value;
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      program_pid_(other.program_pid_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      control_(std::move(other.control_)),
      output_(std::move(other.output_)),
      faults_(other.faults_),
      supervisor_trouble_(std::move(other.supervisor_trouble_)) {}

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
    // Wait for the exit without reaping, end what is left of the child's
    // tree while its id still names it, then reap under the live-resource
    // lock, so that a sweep never signals a process id already recycled. A
    // supervisor asked to end its tree gets kChildEndLimit for it (a process
    // stuck in the kernel may take a moment to go), then is killed itself.
    //
    // A supervisor that was stopped, or killed, or ended by a signal from
    // elsewhere has not ended the tree as it should: it is killed (when it
    // was stopped or late), everything that was below it comes to this
    // process (a child subreaper), and the orphan sweep ends it all. The run
    // then fails, saying why.
    if (control_.valid()) {
        const bool was_stopped = native::is_stopped(pid_);
        native::kill_child(pid_);
        const native::SupervisorEnd end =
            native::wait_supervisor_end(pid_, std::chrono::steady_clock::now() + live::kChildEndLimit);
        const int status = live::reap_exited_child(pid_);
        native::note_supervised(pid_, false);
        pid_ = -1;
        control_.reset();
        const bool clean = end == native::SupervisorEnd::Exited && !was_stopped && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0;
        if (!clean) {
            (void)live::end_orphans();
            if (supervisor_trouble_.empty()) {
                std::string what;
                if (was_stopped || end == native::SupervisorEnd::Stopped) what = "was stopped, and was killed";
                else if (end == native::SupervisorEnd::Late) what = "did not end its processes in time, and was killed";
                else if (WIFSIGNALED(status)) what = "was killed by " + signal_text(WTERMSIG(status));
                else what = "exited with code " + std::to_string(WEXITSTATUS(status));
                supervisor_trouble_ = "the run's supervisor (vell_run_supervisor) " + what +
                                      " before the run was over; the suite ended every process of the run";
            }
        }
        return status;
    }
    (void)native::wait_exited_child(pid_, std::chrono::steady_clock::time_point::max());
    native::kill_child(pid_);
    const int status = live::reap_exited_child(pid_);
    native::note_supervised(pid_, false);
    pid_ = -1;
    return status;
}

IoError ChildProcess::supervisor_failure() const {
    return IoError{std::make_error_code(std::errc::owner_dead), supervisor_trouble_};
}

IoStatus ChildProcess::write_stdin(std::string_view bytes) {
    const native::SigpipeBlock block;
    return write_all(stdin_.get(), bytes);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// poll's timeout until `deadline`: -1 without one, rounded up so that a
// wake-up never comes before it, and at most `step` when one is given.
int poll_timeout(const std::optional<SteadyClock::time_point>& deadline, int step = -1) {
    int ms = -1;
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
    }
    if (step >= 0 && (ms < 0 || ms > step)) ms = step;
    return ms;
}

bool passed(const std::optional<SteadyClock::time_point>& deadline) {
    return deadline && SteadyClock::now() >= *deadline;
}

// Appends what fits of `bytes` below `keep` to `sink`, counts all of it.
void keep_part(std::string& sink, std::uint64_t& size, const char* bytes, std::size_t n, std::size_t keep) {
    size += n;
    if (sink.size() < keep) sink.append(bytes, std::min(n, keep - sink.size()));
}

}  // namespace

IoResult<ProcessOutput> ChildProcess::run(std::string_view input, const RunBounds& bounds) {
    output_ = ProcessOutput{};
    supervisor_trouble_.clear();
    const auto& deadline = bounds.deadline;
    const native::SigpipeBlock block;  // a closed input is EPIPE, never a signal
    if (input.empty()) stdin_.reset();
    if (faults_.stdout_reader_bytes == std::size_t{0}) stdout_.reset();
    std::optional<SteadyClock::time_point> kill_at;
    if (faults_.kill_after) kill_at = SteadyClock::now() + *faults_.kill_after;
    if (stdin_.valid()) ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
    // Without a supervisor, the child's end is seen through its process
    // descriptor where the kernel gives one, else in short steps.
    UniqueFd process_fd;
    if (!control_.valid()) process_fd = UniqueFd(native::open_process_descriptor(pid_));
    std::optional<SteadyClock::time_point> exited_at;
    const auto see_exit = [&](int status) {
        output_.exited = true;
        output_.exit_code = exit_code_of(status);
        exited_at = SteadyClock::now();
    };
    const auto time_out = [&]() -> IoError {
        output_.stdout_open = stdout_.valid();
        output_.stderr_open = stderr_.valid();
        if (exited_at && (output_.stdout_open || output_.stderr_open)) {
            output_.held_after_exit = SteadyClock::now() - *exited_at;
        }
        kill_tree();
        stdin_.reset();
        stdout_.reset();
        stderr_.reset();
        (void)reap();
        return IoError{std::make_error_code(std::errc::timed_out), "timed out"};
    };
    // What the outputs hold already, read before a failed supervisor's run
    // ends, so that its transcript shows what the tool wrote.
    const auto drain_outputs = [&] {
        UniqueFd* outs[2] = {&stdout_, &stderr_};
        std::string* sinks[2] = {&output_.stdout_bytes, &output_.stderr_bytes};
        std::uint64_t* sizes[2] = {&output_.stdout_size, &output_.stderr_size};
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            for (int rounds = 0; outs[i]->valid() && rounds < 64; ++rounds) {
                pollfd p{outs[i]->get(), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                const ssize_t got = ::read(outs[i]->get(), chunk, sizeof chunk);
                if (got <= 0) break;
                keep_part(*sinks[i], *sizes[i], chunk, static_cast<std::size_t>(got), bounds.keep_bytes);
            }
            outs[i]->reset();
        }
        stdin_.reset();
    };
    auto stop_checked = SteadyClock::now();
    std::size_t written = 0;
    char buf[65536];
    char records[kRecordSize * 4];
    std::size_t record_bytes = 0;
    for (;;) {
        const bool outputs_done = !stdout_.valid() && !stderr_.valid();
        if (outputs_done && output_.exited) break;
        if (outputs_done && !control_.valid() && !process_fd.valid() && !deadline) {
            // No way to wait for the end but waiting itself: no deadline asks
            // for anything else.
            break;
        }
        if (passed(deadline)) return time_out();
        if (kill_at && !output_.exited && !output_.killed && SteadyClock::now() >= *kill_at) {
            output_.killed = true;
            kill_tree();
        }
        const std::optional<SteadyClock::time_point> wake =
            kill_at && !output_.killed && (!deadline || *kill_at < *deadline) ? kill_at : deadline;
        pollfd fds[4] = {{stdin_.get(), POLLOUT, 0},
                         {stdout_.get(), POLLIN, 0},
                         {stderr_.get(), POLLIN, 0},
                         {control_.valid() ? control_.get() : process_fd.get(), POLLIN, 0}};
        if (output_.exited) fds[3].fd = -1;
        // Without a descriptor for the child's end, its end is asked for
        // every 2 ms once nothing else is left to wait for; a supervisor is
        // looked at every kStopCheck, whether it is stopped.
        const bool step = !output_.exited && !control_.valid() && !process_fd.valid();
        const int n = ::poll(fds, 4,
                             poll_timeout(wake, step                    ? 2
                                                    : control_.valid() ? static_cast<int>(kStopCheck.count())
                                                                       : -1));
        if (n < 0 && errno != EINTR) return IoError::from_errno(errno);
        if (control_.valid() && SteadyClock::now() - stop_checked >= kStopCheck) {
            stop_checked = SteadyClock::now();
            if (native::is_stopped(pid_)) {
                drain_outputs();
                (void)reap();
                return supervisor_failure();
            }
        }
        if (n < 0) continue;
        if (fds[0].fd >= 0 && fds[0].revents != 0) {
            const std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
            const ssize_t put = ::write(stdin_.get(), input.data() + written, chunk);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
                output_.input_written = written;
                if (written == input.size()) stdin_.reset();
            } else if (put < 0 && errno == EPIPE) {
                output_.input_refused = true;
                stdin_.reset();
            } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
                return IoError::from_errno(errno);
            }
        }
        UniqueFd* outs[2] = {&stdout_, &stderr_};
        std::string* sinks[2] = {&output_.stdout_bytes, &output_.stderr_bytes};
        std::uint64_t* sizes[2] = {&output_.stdout_size, &output_.stderr_size};
        for (int i = 0; i < 2; ++i) {
            if (fds[i + 1].fd < 0 || fds[i + 1].revents == 0) continue;
            std::size_t want = sizeof buf;
            if (i == 0 && faults_.stdout_reader_bytes)
                want = std::min<std::size_t>(want, *faults_.stdout_reader_bytes - output_.stdout_size);
            const ssize_t got = ::read(outs[i]->get(), buf, want);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return IoError::from_errno(errno);
            }
            if (got == 0) outs[i]->reset();
            else keep_part(*sinks[i], *sizes[i], buf, static_cast<std::size_t>(got), bounds.keep_bytes);
            // The host has read what it wanted and goes away.
            if (i == 0 && faults_.stdout_reader_bytes && output_.stdout_size >= *faults_.stdout_reader_bytes)
                outs[i]->reset();
        }
        if (fds[3].fd >= 0 && fds[3].revents != 0) {
            if (control_.valid()) {
                const ssize_t got = ::read(control_.get(), records + record_bytes, sizeof records - record_bytes);
                if (got < 0 && errno != EINTR && errno != EAGAIN) return IoError::from_errno(errno);
                if (got == 0) {
                    // The supervisor is gone before the run was over: killed,
                    // or ended by a signal that did not come from here.
                    drain_outputs();
                    const int status = reap();
                    if (!supervisor_trouble_.empty()) return supervisor_failure();
                    if (!output_.exited) see_exit(status);
                    break;
                }
                if (got > 0) record_bytes += static_cast<std::size_t>(got);
                while (record_bytes >= kRecordSize) {
                    const Record r = decode(records);
                    if (r.kind == 'X' && !output_.exited) see_exit(r.value);
                    if (r.kind == 'K' && supervisor_trouble_.empty()) {
                        supervisor_trouble_ = "the run's supervisor (vell_run_supervisor) was sent " +
                                              signal_text(r.value) +
                                              " by a process other than the suite, and ended every process of "
                                              "the run before the run was over";
                    }
                    std::memmove(records, records + kRecordSize, record_bytes - kRecordSize);
                    record_bytes -= kRecordSize;
                }
            } else {
                process_fd.reset();  // readable once the child has ended; waitid below says so
            }
        }
        if (!control_.valid() && !output_.exited) {
            siginfo_t info{};
            info.si_pid = 0;
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                info.si_pid != 0) {
                see_exit(info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f);
            }
        }
    }
    stdin_.reset();
    if (exited_at) output_.held_after_exit = SteadyClock::now() - *exited_at;
    if (pid_ > 0) {
        const int status = reap();
        if (!supervisor_trouble_.empty()) return supervisor_failure();
        if (!output_.exited) see_exit(status);
    }
    return std::move(output_);
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace runner::platform
