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
// after all its rounds (they come to the suite, which ends them).
//
// Only system calls and no allocation after the start: nothing here can
// block but the waits it means to make.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

}  // namespace

int main(int argc, char** argv) {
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
    const pid_t supervisor = ::getpid();
    const pid_t tool = ::fork();
    if (tool < 0) {
        send('E', errno);
        return 126;
    }
    if (tool == 0) {
        ::setpgid(0, 0);
        // Should this process die before the tool, the tool dies with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != supervisor) ::_exit(127);
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        ::execve(argv[1], argv + 1, environ);
        const int error = errno;
        (void)!::write(started[1], &error, sizeof error);
        ::_exit(127);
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
            }
        }
    }
}
