// Runs a program with every signal blocked, as a parent that blocked them
// before exec would: exec_with_signals_blocked PROGRAM [ARGS...]. For the
// tool's tests; a signal mask survives exec.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: exec_with_signals_blocked PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    execv(argv[1], argv + 1);
    std::perror("exec_with_signals_blocked: execv");
    return 127;
}
