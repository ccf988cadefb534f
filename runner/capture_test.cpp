/*
 * Tests where printed text goes with and without a capture, how a capture passes to started
 * threads, and how the terminate handler is installed, removed and run. The scoped helpers undo
 * their changes at the end of a test, because the capture slot and the terminate handler outlive a
 * single test in the process. Cases that end the process run as death tests in a child.
 */
#include "runner/capture.hpp"
#include "runner/capture_testing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "runner/platform/thread.hpp"

namespace runner {
namespace {

using testing_support::ScopedCapture;
using testing_support::ScopedHooks;



TEST(Capture, PrintAndEprintGoIntoTheThreadsBufferInOrder) {
    const ScopedCapture capture;
    print("one ");
    eprint("two ");
    print("three");
    EXPECT_EQ(capture.text(), "one two three");
}

TEST(Capture, WithoutABufferPrintWritesStdoutAndEprintStderr) {
    // A capture left on this thread would swallow both prints, so the test stops here if there is
    // one.
    ASSERT_EQ(output_capture(), nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print("to stdout\n");
    eprint("to stderr\n");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "to stdout\n");
    EXPECT_EQ(err, "to stderr\n");
}

TEST(Capture, SetOutputCaptureHandsBackThePreviousOne) {
    auto first = std::make_shared<CaptureBuffer>();
    auto second = std::make_shared<CaptureBuffer>();
    EXPECT_EQ(set_output_capture(first), nullptr);
    EXPECT_EQ(set_output_capture(second), first);
    // Passing null also leaves the thread without a capture for the tests that follow.
    EXPECT_EQ(set_output_capture(nullptr), second);
    EXPECT_EQ(output_capture(), nullptr);
}

TEST(Capture, ThreadsStartedWithHooksInstalledInheritTheStartersBuffer) {
    const ScopedHooks hooks;
    const ScopedCapture capture;
    // Each thread is joined before its starter goes on, which fixes the order of the three pieces
    // of text.
    spawn_thread([] {
        print("child ");
        spawn_thread([] { print("grandchild "); }).join();
    }).join();
    print("parent");
    EXPECT_EQ(capture.text(), "child grandchild parent");
}

TEST(Capture, ThreadsStartedWithoutHooksStartWithoutABuffer) {
    const ScopedCapture capture;
    bool had_capture = true;
    spawn_thread([&had_capture] { had_capture = output_capture() != nullptr; }).join();
    EXPECT_FALSE(had_capture);
    EXPECT_EQ(capture.text(), "");
}

TEST(Capture, TheBufferStaysReadableAfterAFailureOnAnotherThread) {
    const ScopedHooks hooks;
    const ScopedCapture capture;
    // join() gives true for a thread that failed, and the failure does not end the process.
    const bool failed = spawn_thread([] {
                            print("before the failure\n");
                            fail("child failed");
                        }).join();
    EXPECT_TRUE(failed);
    print("after\n");
    const std::string text = capture.text();
    EXPECT_EQ(text.rfind("before the failure\n", 0), 0U) << text;
    // The failure's message lands in the same buffer as the thread's own prints, on a line of its
    // own.
    EXPECT_NE(text.find("\nchild failed\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 6), "after\n");
}

TEST(Capture, ABufferOutlivesTheThreadThatCreatedIt) {
    const ScopedHooks hooks;
    // Declared outside the block so that the thread can still be joined after the starter's
    // capture is gone. The weak pointer observes the buffer without keeping it alive.
    Thread child;
    std::weak_ptr<CaptureBuffer> watch;
    {
        const ScopedCapture capture;
        watch = capture.handle();
        child = spawn_thread([] { print("written after the starter let go\n"); });
    }
    EXPECT_FALSE(child.join());
    EXPECT_TRUE(watch.expired()) << "the last thread holding it let it go";
}

TEST(CaptureHooks, RemovingRestoresThePreviousTerminateHandler) {
    const std::terminate_handler before = std::get_terminate();
    install_capture_hooks();
    EXPECT_TRUE(capture_hooks_installed());
    EXPECT_NE(std::get_terminate(), before);
    install_capture_hooks();  // a second install must not chain the hook to itself
    remove_capture_hooks();
    EXPECT_FALSE(capture_hooks_installed());
    EXPECT_EQ(std::get_terminate(), before);
    // With the hooks already removed this call does nothing; it must not replace the handler with
    // the null left in the saved slot.
    remove_capture_hooks();
    EXPECT_EQ(std::get_terminate(), before);
}

// Stands in for the handler found at install time. Exit code 3 shows that it was reached, as
// std::abort would end the process by a signal instead.
[[noreturn]] void previous_handler() {
    std::fputs("PREVIOUS HANDLER\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
}

TEST(CaptureHooksDeathTest, TerminateWritesTheCapturedBytesThenCallsThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against standard error only, so standard output is pointed there,
    // after a flush that keeps earlier buffered text from going the same way. previous_handler has
    // to be set before the install, which saves whatever handler it finds. The anchored pattern
    // also proves the order: captured bytes first, then the previous handler.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            ::dup2(2, 1);  // let the check see standard output too
            std::set_terminate(&previous_handler);
            install_capture_hooks();
            set_output_capture(std::make_shared<CaptureBuffer>());
            print("captured before the crash\n");
            std::terminate();
        },
        testing::ExitedWithCode(3), "^captured before the crash\nPREVIOUS HANDLER\n$");
}

TEST(CaptureHooksDeathTest, TerminateOnAThreadWithoutCaptureOnlyCallsThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No capture is set in this child, so the handler has nothing to write, and the anchored
    // pattern rejects any extra output.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            ::dup2(2, 1);
            std::set_terminate(&previous_handler);
            install_capture_hooks();
            std::terminate();
        },
        testing::ExitedWithCode(3), "^PREVIOUS HANDLER\n$");
}

}  // namespace
}  // namespace runner
