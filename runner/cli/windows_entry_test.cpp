// The runner entry on Windows as a user meets it: the sample suite started as
// a program of its own. Its reports are the same bytes as on POSIX (standard
// output in binary mode: line feeds, no carriage returns), and an output that
// cannot be written ends the run with 101 and the same message.

#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/build_paths.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/windows/win32.hpp"

namespace runner {
namespace {

const std::string kSample = kRunnerSampleSuite;

std::string without_time(std::string text) {
    return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

TEST(WindowsEntry, ReportsAreTheSameBytesAsOnPosix) {
    auto child = platform::ChildProcess::spawn(kSample, {"--exact", "passes", "--test-threads", "1"}, {});
    ASSERT_TRUE(child.ok()) << child.error().message;
    const auto out = child.value().collect();
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value().exit_code, 0) << out.value().stderr_bytes;
    EXPECT_EQ(without_time(out.value().stdout_bytes),
              "\nrunning 1 test\ntest passes ... ok\n\n"
              "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 10 filtered out; finished in T\n\n");
}

// Standard output is a pipe whose reading end is closed before the suite
// starts; standard error is a pipe read after the suite has ended.
TEST(WindowsEntry, AnOutputNobodyReadsEndsTheRunWith101) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    ASSERT_TRUE(::CreatePipe(&out_read, &out_write, &inherit, 0));
    ASSERT_TRUE(::CreatePipe(&err_read, &err_write, &inherit, 1 << 16));
    ::CloseHandle(out_read);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    std::wstring command = L"\"" + platform::win32::widen(kSample) + L"\" --list";
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process));
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::string err;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(err_read, buffer, sizeof buffer, &got, nullptr) && got > 0) err.append(buffer, got);
    ::CloseHandle(err_read);
    EXPECT_EQ(code, 101U);
    EXPECT_EQ(err, "error: io error when listing tests: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace runner
