#include "runner/platform/standard_streams.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdint>

namespace runner::platform {

void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        const std::intptr_t handle = ::_get_osfhandle(fd);
        if (handle == -1 || handle == -2) {
            const int opened = ::_open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
            if (opened >= 0 && opened != fd) {
                ::_dup2(opened, fd);
                ::_close(opened);
            }
        }
        ::_setmode(fd, _O_BINARY);
    }
    // Writing to a pipe whose reader left fails with an error on Windows;
    // there is no signal to ignore.
}

}  // namespace runner::platform
