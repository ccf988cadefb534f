#pragma once

// Temporary directories and fake environments for the terminal tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "runner/platform/test_support.hpp"
#include "runner/terminal/description_lookup.hpp"

namespace runner::terminal::testing {

class TempDir {
public:
    TempDir() {
        path_ = test_support::make_scratch_dir("vell-terminal-").string();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

    // Writes `bytes` to <root>/<relative>, creating the directories on the
    // way; returns that path as the lookup spells it ("/" between parts).
    std::string write(const std::string& relative, const std::string& bytes) const {
        const std::string text = path_ + "/" + relative;
        const std::filesystem::path file = test_support::system_path(text);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return text;
    }

private:
    std::string path_;
};

inline EnvLookup fake_environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace runner::terminal::testing

namespace runner::terminal::testing {

// A pipe whose write end stands in for standard output.
class CapturePipe {
public:
    CapturePipe() {
        if (test_support::make_pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    CapturePipe(const CapturePipe&) = delete;
    CapturePipe& operator=(const CapturePipe&) = delete;
    ~CapturePipe() {
        test_support::close_fd(fds_[0]);
        test_support::close_fd(fds_[1]);
    }
    int fd() const { return fds_[1]; }

    // Everything written so far.
    std::string take() {
        return test_support::read_available(fds_[0]);
    }

private:
    int fds_[2] = {-1, -1};
};

}  // namespace runner::terminal::testing
