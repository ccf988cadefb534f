#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runner/terminal/terminal_handle.hpp"

namespace runner::terminal {

// The console calls a ConsoleBackend makes. The Windows build binds them to
// the Windows console (windows/system_console.cpp); tests record them.
class ConsoleApi {
public:
    virtual ~ConsoleApi() = default;
    // The text attributes of the standard output console (GetStdHandle with
    // STD_OUTPUT_HANDLE, then GetConsoleScreenBufferInfo); nothing when the
    // query fails.
    virtual std::optional<std::uint16_t> query_attributes() = 0;
    // Flushes standard output; an error is ignored.
    virtual void flush_output() = 0;
    // SetConsoleTextAttribute on the standard output handle; its result is
    // ignored.
    virtual void set_attributes(std::uint16_t attributes) = 0;
};

// The four attribute bits of a colour (0..15: black, red, green, yellow,
// blue, magenta, cyan, white, then their bright forms): blue 0x1, green 0x2,
// red 0x4 by colour modulo 8, with the intensity bit 0x8 for colours 8 to 15.
std::uint16_t attribute_bits_of_colour(std::uint8_t colour);

// A terminal coloured through console text attributes. Its defaults are the
// attributes the console had when it was made (white on black when they
// cannot be read); reset returns to them.
class ConsoleBackend final : public TerminalHandle {
public:
    explicit ConsoleBackend(std::unique_ptr<ConsoleApi> api, int fd = 1);

    std::uint8_t default_foreground() const { return default_foreground_; }
    std::uint8_t default_background() const { return default_background_; }

    // Straight to the descriptor, unbuffered; flush has nothing to do.
    IoStatus write_all(std::string_view bytes) override;
    IoStatus flush() override;
    // The foreground becomes `colour`; applied; always true.
    IoResult<bool> set_foreground(std::uint8_t colour) override;
    // Foreground and background become the defaults; applied; always true.
    IoResult<bool> reset() override;

private:
    // Flushes standard output, then sets foreground bits | background bits << 4.
    void apply();

    std::unique_ptr<ConsoleApi> api_;
    int fd_;
    std::uint8_t default_foreground_ = 7;
    std::uint8_t default_background_ = 0;
    std::uint8_t foreground_ = 7;
    std::uint8_t background_ = 0;
};

}  // namespace runner::terminal
