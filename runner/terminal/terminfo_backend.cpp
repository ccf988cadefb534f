#include "runner/terminal/terminfo_backend.hpp"

#include <utility>

#include "runner/platform/file.hpp"

namespace runner::terminal {

TerminfoBackend::TerminfoBackend(TerminalDescription description, int fd)
    : description_(std::move(description)), fd_(fd) {
    if (description_.string("setaf") != nullptr && description_.string("setab") != nullptr) {
        colour_count_ = description_.number("colors").value_or(0);
    }
}

IoStatus TerminfoBackend::write_all(std::string_view bytes) { return platform::write_all(fd_, bytes); }

IoStatus TerminfoBackend::flush() { return {}; }  // writes are never buffered

IoResult<bool> TerminfoBackend::set_foreground(std::uint8_t colour) {
    std::uint32_t c = colour;
    if (c >= colour_count_ && c >= 8 && c <= 15) c -= 8;
    const std::string* setaf = description_.string("setaf");
    if (c >= colour_count_ || setaf == nullptr) return false;
    const Parameter parameter = static_cast<std::int32_t>(c);
    return emit(*setaf, std::span(&parameter, 1));
}

IoResult<bool> TerminfoBackend::reset() {
    for (const char* name : {"sgr0", "sgr", "op"}) {
        if (const std::string* capability = description_.string(name)) return emit(*capability, {});
    }
    return false;
}

IoResult<bool> TerminfoBackend::emit(const std::string& capability, std::span<const Parameter> parameters) {
    auto bytes = expand(capability, parameters, statics_);
    if (!bytes) return IoError::invalid_data(bytes.error().message);
    if (auto status = write_all(bytes.value()); !status) return status.take_error();
    return true;
}

}  // namespace runner::terminal
