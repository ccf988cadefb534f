#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "runner/io_error.hpp"

namespace runner::platform {

// Owner of one POSIX file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte, retrying on EINTR and short writes.
IoStatus write_all(int fd, std::string_view bytes);

// A file opened for writing, created or truncated. Each write() is a single
// write call on the descriptor: nothing is buffered in the process.
class File {
public:
    static IoResult<File> create_truncate(const std::string& path);

    IoStatus write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
    int fd() const { return fd_.get(); }

private:
    explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace runner::platform
