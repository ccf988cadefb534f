#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace runner {

// An output or input failure on the report path: the code says what kind,
// the message is what gets shown after "error: io error when ...: ".
struct IoError {
    std::error_code code;
    std::string message;

    static IoError from_errno(int err);
    static IoError invalid_data(std::string message);
    const std::string& describe() const { return message; }
};

// Success, or the error that ended an operation.
class [[nodiscard]] IoStatus {
public:
    IoStatus() = default;
    IoStatus(IoError error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const IoError& error() const { return error_; }
    IoError take_error() { return std::move(error_); }

private:
    IoError error_;
    bool failed_ = false;
};

template <class T>
class [[nodiscard]] IoResult {
public:
    IoResult(T value) : state_(std::move(value)) {}            // NOLINT: implicit by design
    IoResult(IoError error) : state_(std::move(error)) {}      // NOLINT: implicit by design

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const IoError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, IoError> state_;
};

// Propagates a failed IoStatus out of the calling function.
#define RUNNER_TRY(expr)                       \
    do {                                       \
        ::runner::IoStatus runner_try_ = (expr); \
        if (!runner_try_.ok()) return runner_try_.take_error(); \
    } while (0)

}  // namespace runner
