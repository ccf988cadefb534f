/*
 * Turns colour and reset requests into terminal bytes. A request first picks a capability and
 * perhaps a parameter, then render expands it, and emit writes the result to the descriptor. The
 * real calls expand against the shared statics_, while check_expansions follows the same path on
 * copies and writes nothing.
 */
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

IoResult<bool> TerminfoBackend::set_foreground(std::uint8_t colour) { return emit(foreground_emission(colour)); }

IoResult<bool> TerminfoBackend::reset() { return emit(reset_emission()); }

IoStatus TerminfoBackend::check_expansions(std::span<const std::uint8_t> colours) const {
    // Static variables carry over from one expansion to the next, so each
    // sequence runs on a copy of the current ones, as the real calls would.
    StaticVariables statics = statics_;
    if (auto bytes = render(reset_emission(), statics); !bytes) return bytes.error();
    for (const std::uint8_t colour : colours) {
        // Starting again from statics_ makes each colour independent of the ones checked before
        // it; the reset below then sees what this colour's setaf stored.
        statics = statics_;
        if (auto bytes = render(foreground_emission(colour), statics); !bytes) return bytes.error();
        if (auto bytes = render(reset_emission(), statics); !bytes) return bytes.error();
    }
    return {};
}

TerminfoBackend::Emission TerminfoBackend::foreground_emission(std::uint8_t colour) const {
    std::uint32_t c = colour;
    // With 8 colours, 11 becomes 3. With 2 colours, 9 becomes 1, but 11 becomes 3 and is still
    // refused below.
    if (c >= colour_count_ && c >= 8 && c <= 15) c -= 8;
    const std::string* setaf = description_.string("setaf");
    if (c >= colour_count_ || setaf == nullptr) return {};
    return {setaf, Parameter(static_cast<std::int32_t>(c))};
}

TerminfoBackend::Emission TerminfoBackend::reset_emission() const {
    for (const char* name : {"sgr0", "sgr", "op"}) {
        // The pointer refers to a string inside description_, so it stays valid only as long as
        // that does. An empty string still counts as present.
        if (const std::string* capability = description_.string(name)) return {capability, std::nullopt};
    }
    return {};
}

IoResult<std::string> TerminfoBackend::render(const Emission& emission, StaticVariables& statics) {
    if (emission.capability == nullptr) return std::string();
    // The span points into `emission`, which must outlive the expansion.
    const std::span<const Parameter> parameters =
        emission.parameter ? std::span(&*emission.parameter, 1) : std::span<const Parameter>();
    return expand_for_terminal(*emission.capability, parameters, statics);
}

IoResult<bool> TerminfoBackend::emit(const Emission& emission) {
    if (emission.capability == nullptr) return false;
    auto bytes = render(emission, statics_);
    if (!bytes) return bytes.error();
    // Writing starts only after the whole expansion succeeded, so a bad capability sends no
    // partial sequence.
    if (auto status = write_all(bytes.value()); !status) return status.take_error();
    return true;
}

}  // namespace runner::terminal
