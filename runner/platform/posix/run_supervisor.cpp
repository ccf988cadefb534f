// vell_run_supervisor: stands between the suite and one run of a program, and
// owns the run's whole process tree.
//
//   vell_run_supervisor PROGRAM [ARG...]
//
// Started with the run's three pipes as its standard streams and one end of a
// control socket as descriptor 3. It makes itself the reaper of every orphan
// below it (PR_SET_CHILD_SUBREAPER), so that a process that leaves its
// parent, its group or its session (`setsid sleep 600 &`) stays its
// descendant; it starts PROGRAM as the leader of a process group of its own,
// with the streams, and lets go of them itself. It then ends the whole tree
// when it is told to (a byte on the socket), when the socket closes (the
// suite has ended, however: a SIGKILL closes it too), or when it gets SIGTERM,
// SIGINT, SIGHUP or SIGQUIT; and then exits.
//
// What it tells the suite, on the socket, in records of a kind byte and a
// 32-bit value: 'S' (the program runs; its pid), 'E' (it could not be
// started; errno), 'K' (a signal from a process other than the suite tells
// it to end; the signal's number), 'X' (it has ended; its wait status, sent
// once, before it is reaped), 'D' (the tree is gone; how many processes were
// killed). It exits 0 once the tree is gone, 2 when processes were left
// after all its rounds (they come to the suite, which ends them). When the
// tool ends and nothing else of the run is left, it says 'X' and 'D' and
// exits without being told.
//
// Only system calls and no allocation after the start: nothing here can
// block but the waits it means to make.

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runner/platform/posix/process_walk.hpp"

extern char** environ;

namespace {

constexpr int kControl = 3;

void send(char kind, std::int32_t value) {
    char record[8] = {kind, 0, 0, 0};
    std::memcpy(record + 4, &value, sizeof value);
    ssize_t done = 0;
    while (done < static_cast<ssize_t>(sizeof record)) {
        const ssize_t n = ::write(kControl, record + done, sizeof record - static_cast<std::size_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the suite is gone: nobody to tell
        done += n;
    }
}

bool every_child(pid_t, void*) noexcept { return true; }

// Sends SIGKILL to every process below this one, found through /proc
// (process_walk.hpp: a process further down only through a pidfd, once it is
// sure to be the one found), and reaps them, round after round until none is
// left: a process that a killed one had started just before comes back to
// this one as an orphan, and the next round finds it. Gives up after about
// ten seconds of rounds (a process stuck in the kernel); returns how many the
// first round signalled.
int kill_descendants(bool& left) {
    int killed = 0;
    bool pidfds = true;
    for (int round = 0; round < 10000; ++round) {
        // Reap what has ended; with no child left there is no process below
        // this one at all (each would have an ancestor among the children).
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        siginfo_t any{};
        if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) break;
        if (round == 0) {
            const int probe = runner::platform::native::open_pidfd(::getpid());
            pidfds = probe >= 0;
            if (probe >= 0) ::close(probe);
        }
        pid_t children[1];
        int child_count = 0;
        const int signalled =
            runner::platform::native::kill_round(every_child, nullptr, pidfds, children, 0, &child_count);
        if (round == 0) killed = signalled;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    siginfo_t any{};
    left = !(::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
    return killed;
}

[[noreturn]] void end_tree(pid_t tool, bool tool_reported) {
    // The group first, while its leader is unreaped, so that its id names it
    // and nothing else; then everything else below this process.
    ::kill(-tool, SIGKILL);
    ::kill(tool, SIGKILL);
    if (!tool_reported) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        int status = 0;
        if (info.si_code == CLD_EXITED) status = (info.si_status & 0xff) << 8;
        else status = info.si_status & 0x7f;
        send('X', status);
    }
    bool left = false;
    send('D', kill_descendants(left));
    ::_exit(left ? 2 : 0);
}

// Whether the ended, unreaped `tool` is this process's only child, so that
// nothing of the run is left: every living process below this one has an
// ancestor among its children (an orphan comes here), and the tool's own
// children came here as it ended, before its end could be seen. Read from
// /proc/self/task/TID/children; false when that cannot be read.
bool tool_was_alone(pid_t tool) {
    char path[64];
    const int written = std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
    if (written <= 0 || written >= static_cast<int>(sizeof path)) return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[64];
    ssize_t got = 0;
    while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    char* end = nullptr;
    const long only = std::strtol(text, &end, 10);
    while (*end == ' ' || *end == '\n') ++end;
    return only == tool && *end == '\0';
}

// The tool's side of start_tool, until its exec: only system calls, on the
// stack and memory of this process, which waits meanwhile.
[[noreturn]] __attribute__((noinline)) void exec_tool(pid_t supervisor, const sigset_t* original, char** argv,
                                                      int report) noexcept {
    ::setpgid(0, 0);
    // Should this process die before the tool, the tool dies with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, original, nullptr);
    ::execve(argv[1], argv + 1, environ);
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// Starts the tool (argv[1], with the rest of argv) by vfork: no copy of this
// process's memory to make or to fault back in, and this process goes on
// once the tool's exec has begun or failed. Why it failed comes on `report`
// (the write end of a close-on-exec pipe), which also serves where vfork is
// a fork (the thread sanitizer's runtime makes it one).
__attribute__((noinline)) pid_t start_tool(pid_t supervisor, const sigset_t* original, char** argv,
                                           int report) noexcept {
    const pid_t tool = ::vfork();
    if (tool == 0) exec_tool(supervisor, original, argv, report);
    return tool;
}

}  // namespace

// One run in this process: argv[1] is the program, the rest its arguments.
static int supervise(int argc, char** argv) {
    if (argc < 2) return 125;
    ::fcntl(kControl, F_SETFD, FD_CLOEXEC);
    // Orphans below come here, not to init. Without it (kernels before 3.4)
    // the walk at the end still finds every process whose parent lives.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

    sigset_t handled;
    sigemptyset(&handled);
    for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&handled, s);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &handled, &original);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);

    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        send('E', errno);
        return 126;
    }
    const pid_t tool = start_tool(::getpid(), &original, argv, started[1]);
    if (tool < 0) {
        send('E', errno);
        return 126;
    }
    ::setpgid(tool, tool);  // also from here, so that the group exists before any kill
    ::close(started[1]);
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(started[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(tool, nullptr, 0) < 0 && errno == EINTR) {
        }
        send('E', error);
        return 127;
    }
    send('S', tool);

    // The pipes belong to the tool now: holding them would keep its outputs
    // open after it has ended.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);

    bool reported = false;
    for (;;) {
        pollfd fds[2] = {{kControl, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, signals >= 0 ? 2 : 1, reported || signals >= 0 ? -1 : 10) < 0 && errno != EINTR) {
            end_tree(tool, reported);
        }
        if (fds[0].revents != 0) end_tree(tool, reported);  // told to, or the suite has gone
        if (signals >= 0 && fds[1].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo != SIGCHLD && info.ssi_signo != SIGPIPE) {
                // The suite asks with SIGTERM; a signal from anyone else (the
                // tool itself, say) still ends the tree, and the suite hears of it.
                if (static_cast<pid_t>(info.ssi_pid) != ::getppid()) send('K', static_cast<std::int32_t>(info.ssi_signo));
                end_tree(tool, reported);
            }
        }
        if (!reported) {
            // Seen, not reaped: until the end the tool's id names its group.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == tool) {
                send('X', info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f);
                reported = true;
                // Nothing left of the run: the tree is gone without being
                // asked, and this process ends while the suite reads the
                // tool's last output.
                if (tool_was_alone(tool)) {
                    while (::waitpid(tool, nullptr, 0) < 0 && errno == EINTR) {
                    }
                    send('D', 0);
                    ::_exit(0);
                }
            }
        }
    }
}

namespace {

// --- starting runs on request ------------------------------------------------
//
//   vell_run_supervisor --starter
//
// Started once by a suite process, with its end of a SOCK_SEQPACKET socket as
// descriptor 3: each message on it asks for one run (the run's three pipe
// ends and its control socket as SCM_RIGHTS, then the argument count, the
// environment's count, and the NUL-terminated arguments and variables). For
// each it makes a supervisor of that run as above, by clone(CLONE_PARENT)
// without an exec: a child of the suite, as one the suite started itself
// would be, so that the suite waits for it, sees it stopped or killed, and
// gets whatever it leaves as the suite's own orphans. It answers with a
// record: 'P' and the new supervisor's pid, or 'E' and an errno. It exits
// when the socket closes (the suite has ended, or ends it).

constexpr std::size_t kRequestBytes = 256 * 1024;
constexpr std::size_t kMaxWords = 8192;
char g_request[kRequestBytes];
char* g_words[kMaxWords + 3];
char g_name[] = "vell_run_supervisor";

void answer(char kind, std::int32_t value) {
    char record[8] = {kind, 0, 0, 0};
    std::memcpy(record + 4, &value, sizeof value);
    while (::send(kControl, record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Splits the request after its counts into g_words: this program's name,
// the program and its arguments (argv as supervise takes it), then the
// environment; false when it does not hold what its counts say.
bool split_request(std::size_t size, int& argc, char**& argv, char**& envp) {
    std::uint32_t counts[2];
    if (size < sizeof counts) return false;
    std::memcpy(counts, g_request, sizeof counts);
    if (counts[0] < 1 || std::size_t{counts[0]} + counts[1] > kMaxWords) return false;
    std::size_t at = sizeof counts;
    std::size_t word = 0;
    g_words[word++] = g_name;
    for (std::uint32_t i = 0; i < counts[0] + counts[1]; ++i) {
        if (i == counts[0]) g_words[word++] = nullptr;
        if (at >= size) return false;
        const void* end = std::memchr(g_request + at, '\0', size - at);
        if (end == nullptr) return false;
        g_words[word++] = g_request + at;
        at = static_cast<std::size_t>(static_cast<const char*>(end) - g_request) + 1;
    }
    if (counts[1] == 0) g_words[word++] = nullptr;
    g_words[word] = nullptr;
    argc = static_cast<int>(counts[0]) + 1;
    argv = g_words;
    envp = g_words + counts[0] + 2;
    return true;
}

[[noreturn]] void start_runs() {
    ::fcntl(kControl, F_SETFD, FD_CLOEXEC);
    for (;;) {
        int fds[4] = {-1, -1, -1, -1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
        iovec part{g_request, sizeof g_request};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(kControl, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ::_exit(0);  // the suite is gone, or has ended this
        int received = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < n; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (received < 4) fds[received++] = fd;
                else ::close(fd);
            }
        }
        int argc = 0;
        char** argv = nullptr;
        char** envp = nullptr;
        const bool whole = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && received == 4;
        if (!whole || !split_request(static_cast<std::size_t>(got), argc, argv, envp)) {
            for (const int fd : fds)
                if (fd >= 0) ::close(fd);
            answer('E', whole ? EINVAL : E2BIG);
            continue;
        }
        // A child of the suite, not of this process.
        const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (pid == 0) {
            // The run's streams and control socket in their places (each
            // received descriptor is above 3: 0 to 3 are this process's own).
            for (int i = 0; i < 4; ++i) ::dup2(fds[i], i);
            for (const int run_fd : fds) ::close(run_fd);
            ::setpgid(0, 0);  // as the suite starts its children: a signal typed at the terminal is the suite's
            environ = envp;
            ::_exit(supervise(argc, argv));
        }
        const int error = errno;
        for (const int fd : fds) ::close(fd);
        if (pid < 0) answer('E', error);
        else answer('P', static_cast<std::int32_t>(pid));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--starter") == 0) start_runs();
    return supervise(argc, argv);
}
