// The least a program does to run a tool as the suite does: three pipes, the
// input written, both outputs drained until the tool closes them, the exit
// reaped. Nothing is checked or kept. Shared by the suite's yardstick
// (bench_driver) and the "least needed" row of bench_suite_parts.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace bench {

// False when the pipes or the process could not be made.
inline bool bare_run(const char* program, char* const argv[], char* const envp[], std::string_view input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        return false;
    }
    // The tools run here read all of their input; a short write only means
    // less input, which the figures do not depend on.
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    char buf[65536];
    for (int open_count = 2; open_count > 0;) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            if (::read(fd.fd, buf, sizeof buf) <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace bench
