/*
 * Puts /dev/null on closed descriptors among 0 to 2, lest a later open take their numbers, and
 * ignores SIGPIPE.
 */
#include "runner/platform/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace runner::platform {
namespace {

void occupy_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDONLY);
        // open returns the lowest free number, normally fd itself, which must then stay open.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

void prepare_standard_streams() {
    occupy_closed_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace runner::platform
