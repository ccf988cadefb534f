/*
 * Builds IoError values from an errno number, whose text gets the number appended, or from a
 * caller's own message.
 */
#include "runner/io_error.hpp"

#include <cstring>

namespace runner {

IoError IoError::from_errno(int err) {
    std::error_code code(err, std::generic_category());
    return IoError{code, code.message() + " (os error " + std::to_string(err) + ")"};
}

IoError IoError::invalid_data(std::string message) {
    return IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)};
}

}  // namespace runner
