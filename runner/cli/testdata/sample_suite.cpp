// A small suite for the runner entry's own tests: passing, printing, failing,
// ignored and should_panic cases, and one that holds a temporary tree and a
// child process while it waits for a go-ahead file.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/cli/entry.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/registry.hpp"

RUNNER_TEST(passes) {}

RUNNER_TEST(prints_and_passes) { runner::print("printed by a passing test\n"); }

RUNNER_TEST(fails_with_message) {
    runner::print("printed before failing\n");
    runner::fail("the check failed");
}

RUNNER_TEST(ignored_plain, runner::ignore) { runner::fail("an ignored test ran"); }

RUNNER_TEST(ignored_with_reason, runner::ignore("needs a network")) { runner::print("ignored test ran\n"); }

RUNNER_TEST(should_panic_and_does, runner::should_panic) { runner::fail("failing as expected"); }

RUNNER_TEST(should_panic_but_passes, runner::should_panic) {}

RUNNER_TEST(should_panic_with_matching_text, runner::should_panic("expected")) {
    runner::fail("the expected text is here");
}

RUNNER_TEST(should_panic_with_other_text, runner::should_panic("expected")) { runner::fail("something else"); }

namespace {

bool file_has_content(const char* path) {
    std::error_code ec;
    return path != nullptr && std::filesystem::file_size(path, ec) > 0 && !ec;
}

// Waits up to 20 s for `ready`; the tests that use it are run only by the
// entry's own tests, which always provide what they wait for.
template <class Ready>
void wait_for(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && !ready()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// Creates a temporary tree and starts a long-lived child, writes the tree's
// path and the child's id to SAMPLE_HOLD_REPORT, then waits for
// SAMPLE_HOLD_RELEASE to exist.
RUNNER_TEST(zz_holds_tree_and_child) {
    auto dir = runner::platform::create_temp_dir();
    runner::check(dir.ok(), "temporary tree");
    // The child outlives the test unless it is killed: when the run waits for
    // it instead, it leaves "<report>.child" behind after 30 s.
    const char* hold_report = std::getenv("SAMPLE_HOLD_REPORT");
    const std::string survived = hold_report != nullptr ? std::string(hold_report) + ".child" : "/dev/null";
    auto child = runner::platform::ChildProcess::spawn("/bin/sh", {"-c", "sleep 30; : > \"$0\"", survived}, {});
    runner::check(child.ok(), "child");
    const std::string report = dir.value().string() + "\n" + std::to_string(child.value().pid()) + "\n";
    if (const char* path = std::getenv("SAMPLE_HOLD_REPORT")) {
        auto file = runner::platform::File::create_truncate(path);
        if (file) (void)file.value().write(report);
    }
    const char* release = std::getenv("SAMPLE_HOLD_RELEASE");
    wait_for([&] { return release != nullptr && std::filesystem::exists(release); });
    runner::platform::remove_tree_quietly(dir.value());
}

// Waits until the holder has reported and SAMPLE_WAIT_GATE (when set) exists,
// then fails when SAMPLE_WAIT_FAILS is set and passes otherwise.
RUNNER_TEST(zz_waits_for_holder) {
    const char* gate = std::getenv("SAMPLE_WAIT_GATE");
    wait_for([&] {
        return file_has_content(std::getenv("SAMPLE_HOLD_REPORT")) &&
               (gate == nullptr || std::filesystem::exists(gate));
    });
    if (std::getenv("SAMPLE_WAIT_FAILS") != nullptr) runner::fail("failing while the holder runs");
}

int main(int argc, char** argv) { return runner::test_main(argc, argv, runner::registry()); }
