#include "runner/terminal/console_sink.hpp"

#include <unistd.h>
#include <utility>

#include "runner/platform/file.hpp"
#include "runner/terminal/system_console.hpp"
#include "runner/terminal/terminfo_backend.hpp"

namespace runner::terminal {

ConsoleSink::ConsoleSink(std::unique_ptr<TerminalHandle> handle, int fd) : handle_(std::move(handle)), fd_(fd) {}

ConsoleSink::~ConsoleSink() = default;

ConsoleSink ConsoleSink::choose() { return choose(process_environment(), STDOUT_FILENO); }

namespace {

// The colours the reports use: red, green and yellow.
constexpr std::uint8_t kReportColours[] = {1, 2, 3};

// A backend for the description, or nullptr when a string the reports need
// does not expand: such a description counts as malformed.
std::unique_ptr<TerminfoBackend> usable_backend(TerminalDescription description, int fd) {
    auto backend = std::make_unique<TerminfoBackend>(std::move(description), fd);
    if (!backend->check_expansions(kReportColours)) return nullptr;
    return backend;
}

}  // namespace

ConsoleSink ConsoleSink::choose(const EnvLookup& env, int fd) {
    // A missing or malformed description is not an error: the sink falls back.
    if (auto description = load_description_from_term(env)) {
        if (auto backend = usable_backend(std::move(description.value()), fd)) return with_handle(std::move(backend));
    }
    if (env("TERM") && env("MSYSCON") == std::optional<std::string>("mintty.exe")) {
        if (auto backend = usable_backend(msys_description(), fd)) return with_handle(std::move(backend));
    }
    // Last the system's console: on Windows the console backend; elsewhere
    // there is none, and the output stays plain.
    if (auto console = system_console_handle(fd)) return ConsoleSink(std::move(console), fd);
    return plain_fd(fd);
}

ConsoleSink ConsoleSink::plain_stdout() { return plain_fd(STDOUT_FILENO); }

ConsoleSink ConsoleSink::plain_fd(int fd) { return ConsoleSink(nullptr, fd); }

ConsoleSink ConsoleSink::with_handle(std::unique_ptr<TerminalHandle> handle) {
    return ConsoleSink(std::move(handle), STDOUT_FILENO);
}

bool ConsoleSink::is_terminal() const { return handle_ != nullptr; }

IoStatus ConsoleSink::write(std::string_view bytes) {
    if (handle_) return handle_->write_all(bytes);
    return platform::write_all(fd_, bytes);
}

IoStatus ConsoleSink::flush() {
    if (handle_) return handle_->flush();
    return {};  // plain output is written unbuffered
}

IoResult<bool> ConsoleSink::set_foreground(std::uint8_t colour) {
    if (handle_) return handle_->set_foreground(colour);
    return false;
}

IoResult<bool> ConsoleSink::reset() {
    if (handle_) return handle_->reset();
    return false;
}

}  // namespace runner::terminal
