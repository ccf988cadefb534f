#pragma once
// Capture helpers for the runner's own tests.

#include <memory>
#include <string>

#include "runner/capture.hpp"

namespace runner::testing_support {

// Sets a capture on the calling thread for one test.
class ScopedCapture {
public:
    ScopedCapture() : buffer_(std::make_shared<CaptureBuffer>()), previous_(set_output_capture(buffer_)) {}
    ~ScopedCapture() { set_output_capture(previous_); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    std::string text() const { return buffer_->contents(); }
    const CaptureHandle& handle() const { return buffer_; }

private:
    CaptureHandle buffer_;
    CaptureHandle previous_;
};

// Installs the capture hooks for one test.
class ScopedHooks {
public:
    ScopedHooks() { install_capture_hooks(); }
    ~ScopedHooks() { remove_capture_hooks(); }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;
};

}  // namespace runner::testing_support
