#include "runner/platform/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <string>
#include <thread>

namespace runner::platform {
namespace {

std::string status_line(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key + ":");
    if (at == std::string::npos) return "(no " + key + ")";
    const auto start = status.find_first_not_of(" \t", at + key.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
}

// The runner blocks the interrupt signals in every thread (one thread takes
// them) and ignores SIGPIPE; a child it starts, such as the tool under test,
// gets neither: it starts with nothing blocked and SIGPIPE at its default.
TEST(ChildProcess, StartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
    std::string status;
    std::thread starter([&status] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
        auto child = ChildProcess::spawn("/bin/cat", {"/proc/self/status"}, {});
        ::sigaction(SIGPIPE, &previous, nullptr);
        ASSERT_TRUE(child.ok());
        auto out = child.value().collect();
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out.value().exit_code, 0);
        status = "\n" + out.value().stdout_bytes;
    });
    starter.join();
    EXPECT_EQ(status_line(status, "SigBlk"), "0000000000000000") << status;
    const unsigned long ignored = std::stoul(status_line(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL) << status;
}

}  // namespace
}  // namespace runner::platform
