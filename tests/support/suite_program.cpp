/*
 * Keeps the path the suite was started by in one process-wide string and quotes words for a shell
 * line. set_suite_program has to run before readers start, since the pointer is unsynchronised.
 */
#include "tests/support/suite_program.hpp"

#include <filesystem>
#include <system_error>

#include "common/path_text.hpp"

namespace vell_testing {
namespace {

// Set once by main before any case runs; never destroyed, as a case thread
// may still read it while the process exits.
std::string*& recorded() {
    static std::string* path = nullptr;
    return path;
}

}  // namespace

void set_suite_program(std::string_view argv0) {
    std::string path(argv0);
    if (path.find_first_of("/\\") != std::string::npos) {
        std::error_code ec;
        // Resolved against the current directory at this moment; on an error the path stays as
        // given.
        const std::filesystem::path absolute = std::filesystem::absolute(vell_common::path_from_utf8(path), ec);
        if (!ec) path = vell_common::path_to_utf8(absolute.lexically_normal());
    }
    recorded() = new std::string(std::move(path));
}

std::string suite_program(std::string_view fallback) {
    return recorded() != nullptr && !recorded()->empty() ? *recorded() : std::string(fallback);
}

std::string shell_word(std::string_view word) {
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789_./-+=:,@%") == std::string_view::npos;
    if (plain) return std::string(word);
    std::string out = "'";
    // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace vell_testing
