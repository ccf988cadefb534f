#include "runner/platform/process.hpp"

#include "runner/platform/live_resources.hpp"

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

#include <algorithm>
#include <thread>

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

IoResult<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                           const EnvOverrides& env) {
    auto in = make_pipe();
    if (!in) return in.error();
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();

    SpawnSetup setup;
    // dup2 clears close-on-exec on the child's copies only.
    posix_spawn_file_actions_adddup2(&setup.actions, in.value().read.get(), 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.value().write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.value().write.get(), 2);
    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever the calling thread has set up for itself.
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
    // A process group of its own, led by the child, so that one signal to
    // the group ends everything the child starts. The child never reads the
    // terminal (its input is a pipe), so being outside the terminal's
    // foreground group costs it nothing; an interrupt typed there reaches the
    // suite, whose sweep ends the group.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = merged_environment(environ, env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const live::Lock held = live::hold();
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return IoError::from_errno(rc);
    live::add_child(held, pid);
    return ChildProcess(pid, std::move(in.value().write), std::move(out.value().read), std::move(err.value().read));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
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

// The group keeps the child's id while the child is unreaped, so the id
// names no other group here.
void ChildProcess::kill_tree() noexcept {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

int ChildProcess::reap() {
    // Wait for the exit without reaping, end what is left of the child's
    // group while its id still names it, then reap under the live-resource
    // lock, so that a sweep never signals a process id already recycled.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ::kill(-pid_, SIGKILL);
    const int status = live::reap_exited_child(pid_);
    pid_ = -1;
    return status;
}

IoStatus ChildProcess::write_stdin(std::string_view bytes) {
    // Block SIGPIPE on this thread for the write; a SIGPIPE raised by it stays
    // pending for this thread and is consumed below, so the process never sees
    // it and the write reports EPIPE instead.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const bool was_pending = [&] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }();
    IoStatus status = write_all(stdin_.get(), bytes);
    if (!status.ok() && status.error().code == std::errc::broken_pipe && !was_pending) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return status;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// poll's timeout until `deadline`: -1 without one, rounded up so that a
// wake-up never comes before it.
int poll_timeout(const std::optional<SteadyClock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

bool passed(const std::optional<SteadyClock::time_point>& deadline) {
    return deadline && SteadyClock::now() >= *deadline;
}

}  // namespace

IoResult<ProcessOutput> ChildProcess::collect(std::optional<std::chrono::steady_clock::time_point> deadline) {
    stdin_.reset();
    output_ = ProcessOutput{};
    const auto time_out = [this]() -> IoError {
        kill_tree();
        stdout_.reset();
        stderr_.reset();
        reap();
        return IoError{std::make_error_code(std::errc::timed_out), "timed out"};
    };
    pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
    std::string* sinks[2] = {&output_.stdout_bytes, &output_.stderr_bytes};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (passed(deadline)) return time_out();
        int n = ::poll(fds, 2, poll_timeout(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return IoError::from_errno(errno);
            }
            if (got == 0) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    stdout_.reset();
    stderr_.reset();
    if (deadline) {
        // A child may close its outputs and go on running: its end is
        // waited for until the deadline too, a short poll at a time.
        for (;;) {
            siginfo_t info{};
            info.si_pid = 0;
            const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || info.si_pid != 0) break;
            if (passed(deadline)) return time_out();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2, std::max(poll_timeout(deadline), 1))));
        }
    }
    const int status = reap();
    ProcessOutput result = output_;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
    return result;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace runner::platform
