/*
 * Connects the terminal code to the Windows console: a ConsoleApi over the standard output handle
 * goes into a ConsoleBackend, and a separate test decides whether stdout is a terminal at all.
 */
#include "runner/terminal/system_console.hpp"

#include <windows.h>

#include <io.h>

#include <cstddef>
#include <cstdio>
#include <vector>

#include "runner/terminal/console_backend.hpp"
#include "runner/terminal/console_sink.hpp"
#include "runner/terminal/pty_pipe_name.hpp"

namespace runner::terminal {
namespace {

class WindowsConsole final : public ConsoleApi {
public:
    std::optional<std::uint16_t> query_attributes() override {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        // Fails when standard output is not a console, for instance redirected to a file; the
        // caller then gets no attributes.
        if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
        return static_cast<std::uint16_t>(info.wAttributes);
    }
    // Attributes apply to text written after they are set, so text still in the stdio buffer has
    // to go out first.
    void flush_output() override { (void)std::fflush(stdout); }
    void set_attributes(std::uint16_t attributes) override {
        (void)::SetConsoleTextAttribute(::GetStdHandle(STD_OUTPUT_HANDLE), attributes);
    }
};

// The name of the pipe behind `handle`, as FileNameInfo gives it.
std::wstring pipe_name(HANDLE handle) {
    constexpr std::size_t kNameLimit = 1024;
    std::vector<std::byte> buffer(sizeof(FILE_NAME_INFO) + kNameLimit * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buffer.size()))) return {};
    // FileNameLength counts bytes and the name has no terminator: 40 bytes make 20 characters.
    return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

}  // namespace

std::unique_ptr<TerminalHandle> system_console_handle(int fd) {
    return std::make_unique<ConsoleBackend>(std::make_unique<WindowsConsole>(), fd);
}

bool stdout_is_terminal() {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(1));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    DWORD mode = 0;
    // Succeeds only for a console handle, so files and pipes go on to the test below.
    if (::GetConsoleMode(handle, &mode)) return true;
    // msys and cygwin terminals (mintty) hand their programs a named pipe.
    return ::GetFileType(handle) == FILE_TYPE_PIPE && is_msys_or_cygwin_pty_name(pipe_name(handle));
}

}  // namespace runner::terminal
