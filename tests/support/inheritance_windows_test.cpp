// What a tool run inherits on Windows: its three standard handles and nothing
// else, not even handles the suite made inheritable, at the same moment on
// other threads too. The fake tool is asked which file each handle value
// names in its own process.

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "runner/platform/temp_dir.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/tool_path.hpp"

namespace vell_testing {
namespace {

TEST(ToolRuns, ChildrenInheritOnlyTheirStandardHandles) {
    auto dir = runner::platform::create_temp_dir();
    ASSERT_TRUE(dir.ok());
    // Inheritable handles on files whose names say what they are; a child
    // that got any of them would name the file.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    std::vector<HANDLE> handles;
    std::string values;
    for (int i = 0; i < 4; ++i) {
        const std::filesystem::path file = dir.value() / ("leaked-handle-" + std::to_string(i));
        const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        handles.push_back(handle);
        values += (values.empty() ? "" : ",") + std::to_string(reinterpret_cast<std::uintptr_t>(handle));
    }
    // The probe itself: a child started the plain way, inheriting every
    // inheritable handle, names the files.
    {
        HANDLE out_read = nullptr, out_write = nullptr;
        ASSERT_TRUE(::CreatePipe(&out_read, &out_write, &inherit, 1 << 16));
        ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out_write;
        startup.hStdError = out_write;
        std::wstring command = L"\"" + vell_common::path_from_utf8(tool_exe_path()).native() +
                               L"\" --script handle-paths=" + vell_common::path_from_utf8(values).native();
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                     &process));
        ::CloseHandle(out_write);
        std::string seen;
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(out_read, buffer, sizeof buffer, &got, nullptr) && got > 0) seen.append(buffer, got);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        ::CloseHandle(out_read);
        ASSERT_NE(seen.find("leaked-handle-3"), std::string::npos) << "the probe sees no inherited handle: " << seen;
    }
    ToolRunSpec spec;
    spec.args = {"--script", "handle-paths=" + values};
    spec.spawn_failure = spec.wait_failure = spec.write_failure = "fake";
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> leaked;
    std::size_t runs = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const HookRun run = run_tool(tool_exe_path(), spec);
                std::lock_guard lock(mu);
                ++runs;
                if (run.stdout_text.find("leaked-handle") != std::string::npos) leaked.push_back(run.stdout_text);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const HANDLE handle : handles) ::CloseHandle(handle);
    runner::platform::remove_tree_quietly(dir.value());
    EXPECT_EQ(runs, 20U);
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " runs saw the suite's handles, first:\n" << leaked.front();
}

}  // namespace
}  // namespace vell_testing
