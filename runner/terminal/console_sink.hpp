#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "runner/io_error.hpp"
#include "runner/terminal/description_lookup.hpp"
#include "runner/terminal/terminal_handle.hpp"

namespace runner::terminal {

// Where every report goes: standard output, optionally through a terminal handle that can colour.
class ConsoleSink {
public:
    // Picks the sink once: a TerminfoBackend from TERM (or the msys built-in), else (on Windows) a console backend, else plain stdout.
    // A description whose reset string or whose setaf for red, green or yellow does not expand counts as malformed.
    static ConsoleSink choose();
    static ConsoleSink plain_stdout();                 // for tests and non-terminal formats

    // The same choice from the given environment, writing to fd instead of standard output.
    static ConsoleSink choose(const EnvLookup& env, int fd);
    // Plain output to fd, e.g. a pipe or a temporary file in tests.
    static ConsoleSink plain_fd(int fd);
    // A sink that goes through the given terminal handle.
    static ConsoleSink with_handle(std::unique_ptr<TerminalHandle> handle);

    ConsoleSink(ConsoleSink&&) noexcept = default;
    ConsoleSink& operator=(ConsoleSink&&) noexcept = default;
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;
    ~ConsoleSink();

    bool is_terminal() const;                          // a terminal handle, not plain stdout
    IoStatus write(std::string_view bytes);            // all bytes
    IoStatus flush();
    IoResult<bool> set_foreground(std::uint8_t colour); // true when anything was emitted; plain stdout: false, writes nothing
    IoResult<bool> reset();

    // The terminal handle, or nullptr for plain output.
    TerminalHandle* handle() const { return handle_.get(); }

private:
    ConsoleSink(std::unique_ptr<TerminalHandle> handle, int fd);

    std::unique_ptr<TerminalHandle> handle_;
    int fd_ = 1;  // where plain output goes
};

// Whether standard output is an interactive terminal (isatty; on Windows also msys/cygwin pty pipe names).
bool stdout_is_terminal();

}  // namespace runner::terminal
