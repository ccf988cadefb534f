// The terminal code against what only POSIX systems have: FIFOs and
// pseudo-terminals.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner/platform/test_support.hpp"
#include "runner/terminal/console_sink.hpp"
#include "runner/terminal/description_lookup.hpp"
#include "runner/terminal/terminal_test_env.hpp"

namespace runner::terminal {
namespace {

TEST(ReadDescriptionFile, RefusesAFifoWithoutWaitingOnIt) {
    testing::TempDir root;
    // Nobody opens this FIFO for writing, so a blocking read-only open would hang the test. The
    // non-blocking open returns at once, and the check for a regular file then refuses it.
    const std::string fifo = root.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_description_file(fifo).ok()) << "a FIFO is refused, not waited on";
}

TEST(StdoutIsTerminal, APseudoTerminalIsOne) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // The slave side can be opened only after grantpt and unlockpt have succeeded on the master.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    EXPECT_TRUE(test_support::with_stdout(slave, stdout_is_terminal));
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace runner::terminal
