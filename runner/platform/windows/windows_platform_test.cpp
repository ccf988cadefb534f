// The Windows forms of the platform facilities against the system itself
// (under wine in the cross-build): child processes, the console backend on
// the real console calls, console control events.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/capture.hpp"
#include "runner/platform/console_lock.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/windows/console_control.hpp"
#include "runner/platform/windows/win32.hpp"
#include "runner/terminal/console_backend.hpp"
#include "runner/terminal/system_console.hpp"

namespace runner::platform {
namespace {

std::string system_program(const char* name) {
    wchar_t dir[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(dir, MAX_PATH);
    return win32::path_to_utf8(std::filesystem::path(std::wstring(dir, length)) / name);
}

TEST(WindowsChildProcess, PassesArgumentsAndEnvironmentAndReturnsOutputsAndExitCode) {
    auto child = ChildProcess::spawn(system_program("cmd.exe"),
                                     {"/d", "/c", "echo %VELL_PROBE%|more & echo err 1>&2 & exit 3"},
                                     {{"vell_probe", "first"}, {"VELL_PROBE", "a b"}});
    ASSERT_TRUE(child.ok()) << child.error().message;
    EXPECT_GT(child.value().pid(), 0);
    const auto out = child.value().collect();
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value().exit_code, 3);
    EXPECT_NE(out.value().stdout_bytes.find("a b"), std::string::npos) << out.value().stdout_bytes;
    EXPECT_NE(out.value().stderr_bytes.find("err"), std::string::npos) << out.value().stderr_bytes;
    EXPECT_EQ(live::child_count(), 0U) << "forgotten once reaped";
}

TEST(WindowsChildProcess, AMissingProgramFailsToStartWithTheSystemsError) {
    const auto child = ChildProcess::spawn("C:\\no\\such\\program.exe", {}, {});
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().message.find("(os error "), std::string::npos) << child.error().message;
    EXPECT_EQ(live::child_count(), 0U);
}

// A start that fails with the loader's internal error is tried again, up to
// three times in all; any other failure is the result at once.
TEST(WindowsChildProcess, OnlyAnInternalErrorAtTheStartIsTriedAgain) {
    struct Row {
        std::vector<DWORD> errors;  // one per failing call; then a success
        BOOL result;
        int calls;
        DWORD error;
    };
    const Row rows[] = {
        {{}, TRUE, 1, 0},
        {{ERROR_INTERNAL_ERROR}, TRUE, 2, 0},
        {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR}, TRUE, 3, 0},
        {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR}, FALSE, 3, ERROR_INTERNAL_ERROR},
        {{ERROR_FILE_NOT_FOUND}, FALSE, 1, ERROR_FILE_NOT_FOUND},
        {{ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED}, FALSE, 2, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        int calls = 0;
        const BOOL result = win32::create_suspended_process([&] {
            const auto i = static_cast<std::size_t>(calls++);
            if (i < row.errors.size()) {
                ::SetLastError(row.errors[i]);
                return FALSE;
            }
            return TRUE;
        });
        EXPECT_EQ(result, row.result) << row.errors.size() << " failures";
        EXPECT_EQ(calls, row.calls) << row.errors.size() << " failures";
        if (!result) {
            EXPECT_EQ(::GetLastError(), row.error);
        }
    }
}

TEST(WindowsTempDir, IsMadeUnderTheTemporaryPathAndRemovedWithReadOnlyFiles) {
    auto made = create_temp_dir();
    ASSERT_TRUE(made.ok()) << made.error().message;
    wchar_t temp[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, temp);
    EXPECT_EQ(made.value().parent_path(), std::filesystem::path(std::wstring(temp, length)).parent_path());
    const auto file = made.value() / "locked";
    { std::ofstream(file) << "x"; }
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    remove_tree_quietly(made.value());
    EXPECT_FALSE(std::filesystem::exists(made.value()));
}

// The real console calls, once: without a console (as under a test runner)
// the query fails and the defaults are white on black; the calls that set
// attributes fail quietly and writes go through.
TEST(WindowsConsoleBackend, RunsOnTheSystemsConsoleCalls) {
    auto handle = terminal::system_console_handle(1);
    ASSERT_NE(handle, nullptr) << "on Windows the console backend always exists";
    auto* backend = dynamic_cast<terminal::ConsoleBackend*>(handle.get());
    ASSERT_NE(backend, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        EXPECT_EQ(terminal::attribute_bits_of_colour(backend->default_foreground()), info.wAttributes & 0xF);
    } else {
        EXPECT_EQ(backend->default_foreground(), 7);
        EXPECT_EQ(backend->default_background(), 0);
    }
    EXPECT_TRUE(backend->set_foreground(2).value());
    EXPECT_TRUE(backend->reset().value());
}

// Each console event that ends a run ends it as a signal does on POSIX: in a
// child of this test (the same executable, told by variables), a temporary
// home is made and a tool process holds a file of it open, then the handler
// gets the event; the child must end with STATUS_CONTROL_C_EXIT, its home
// removed, its tool process ended and the line it left open ended. The handler is called directly: wine
// gives a process without a console (as under ctest) no console events.
TEST(WindowsConsoleControl, EachEventThatEndsARunSweepsHomesAndToolsAndEndsWithControlCExit) {
    if (const char* home = std::getenv("VELL_CONTROL_CHILD_HOME")) {
        auto made = create_unique_dir(home, [] { return 3u; });
        if (!made.ok()) std::_Exit(2);
        const std::filesystem::path held = made.value() / "held";
        // cmd keeps its output file open while pause waits on the input pipe.
        auto child =
            ChildProcess::spawn(system_program("cmd.exe"), {"/d", "/c", "pause", ">", win32::path_to_utf8(held)}, {});
        if (!child.ok()) std::_Exit(3);
        for (int waited = 0; !std::filesystem::exists(held); ++waited) {
            if (waited == 20000) std::_Exit(5);
            ::Sleep(1);
        }
        std::printf("tool %d\n", static_cast<int>(child.value().pid()));
        std::fflush(stdout);
        write_console(stdout, "test held ... ");  // a line left open, as a serial report does
        EXPECT_FALSE(windows::on_console_control(CTRL_LOGOFF_EVENT)) << "left to the system";
        windows::on_console_control(static_cast<DWORD>(std::atoi(std::getenv("VELL_CONTROL_EVENT"))));
        std::_Exit(4);  // not reached
    }
    struct Row {
        const char* label;
        DWORD event;
    };
    const Row rows[] = {
        {"ctrl_c", CTRL_C_EVENT}, {"ctrl_break", CTRL_BREAK_EVENT}, {"close", CTRL_CLOSE_EVENT}};
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (const Row& row : rows) {
        auto base = create_temp_dir();
        ASSERT_TRUE(base.ok());
        auto child = ChildProcess::spawn(win32::narrow(std::wstring_view(self, length)),
                                         {"--gtest_filter=WindowsConsoleControl.*"},
                                         {{"VELL_CONTROL_CHILD_HOME", win32::path_to_utf8(base.value())},
                                          {"VELL_CONTROL_EVENT", std::to_string(row.event)}});
        ASSERT_TRUE(child.ok()) << row.label << ": " << child.error().message;
        const auto out = child.value().collect();
        ASSERT_TRUE(out.ok()) << row.label;
        EXPECT_EQ(static_cast<DWORD>(out.value().exit_code), windows::kControlCExit)
            << row.label << ": " << out.value().stdout_bytes;
        EXPECT_TRUE(std::filesystem::is_empty(base.value())) << row.label << ": the home made before the event is gone";
        EXPECT_TRUE(out.value().stdout_bytes.ends_with("\ntest held ... \n"))
            << row.label << ": the open line ends: " << out.value().stdout_bytes;
        const auto at = out.value().stdout_bytes.find("tool ");
        ASSERT_NE(at, std::string::npos) << row.label << ": " << out.value().stdout_bytes;
        const auto tool = static_cast<DWORD>(std::stoul(out.value().stdout_bytes.substr(at + 5)));
        const win32::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, tool));
        if (process.get() != nullptr) {
            EXPECT_EQ(::WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0) << row.label << ": the tool still runs";
        }
        remove_tree_quietly(base.value());
    }
}

// Closing the console: the system ends the process some 5 s after the event,
// so the whole clean-up must end well before that, even when every step runs
// to its limit: a report line that never ends (the console lock held), a
// tool that does not end when killed and a home that never goes (both
// through the sweep's seam). Measured from just before the event to the
// child's end, on the system's tick count, which both processes share.
TEST(WindowsConsoleClose, EndsItsCleanUpWithinTheTimeTheSystemGives) {
    if (const char* home = std::getenv("VELL_CLOSE_CHILD_HOME")) {
        auto made = create_unique_dir(home, [] { return 4u; });
        if (!made.ok()) std::_Exit(2);
        live::detail::SweepCalls calls = live::detail::native_sweep_calls();
        calls.kill_child = [](pid_t) noexcept {};
        calls.remove_tree = [](const std::filesystem::path&, std::error_code& ec) noexcept {
            ec = std::make_error_code(std::errc::permission_denied);
        };
        live::detail::replace_sweep_calls(calls);
        auto child = ChildProcess::spawn(system_program("cmd.exe"), {"/d", "/c", "pause"}, {});
        if (!child.ok()) std::_Exit(3);
        std::printf("tool %d\n", static_cast<int>(child.value().pid()));
        static std::atomic<bool> held{false};
        std::thread stuck([] {
            console_mutex().lock();
            held = true;
            for (;;) ::Sleep(1000);
        });
        stuck.detach();
        while (!held) ::Sleep(1);
        std::printf("event at %llu\n", static_cast<unsigned long long>(::GetTickCount64()));
        std::fflush(stdout);
        windows::on_console_control(CTRL_CLOSE_EVENT);
        std::_Exit(4);  // not reached
    }
    auto base = create_temp_dir();
    ASSERT_TRUE(base.ok());
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto child = ChildProcess::spawn(win32::narrow(std::wstring_view(self, length)),
                                     {"--gtest_filter=WindowsConsoleClose.*"},
                                     {{"VELL_CLOSE_CHILD_HOME", win32::path_to_utf8(base.value())}});
    ASSERT_TRUE(child.ok()) << child.error().message;
    const auto out = child.value().collect();
    const ULONGLONG ended_at = ::GetTickCount64();
    ASSERT_TRUE(out.ok());
    const std::string& text = out.value().stdout_bytes;
    const auto tool_at = text.find("tool ");
    const auto event_at = text.find("event at ");
    ASSERT_TRUE(tool_at != std::string::npos && event_at != std::string::npos) << text;
    // The tool that its kill left running is this test's to end.
    const win32::UniqueHandle tool(
        ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(text.substr(tool_at + 5)))));
    if (tool.get() != nullptr) ::TerminateProcess(tool.get(), 1);
    EXPECT_EQ(static_cast<DWORD>(out.value().exit_code), windows::kControlCExit) << text;
    const ULONGLONG took = ended_at - std::stoull(text.substr(event_at + 9));
    std::printf("the close's clean-up took %llu ms\n", static_cast<unsigned long long>(took));
    EXPECT_LT(took, 4000U) << "past the time the system gives a closing console's process";
    remove_tree_quietly(base.value());
}

}  // namespace
}  // namespace runner::platform
