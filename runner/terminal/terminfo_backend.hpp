#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "runner/terminal/description.hpp"
#include "runner/terminal/expand.hpp"
#include "runner/terminal/terminal_handle.hpp"

namespace runner::terminal {

// A terminal driven by the escape sequences of its description. Every write
// goes straight to the file descriptor (standard output unless a test says
// otherwise); nothing is buffered. What it sends for a capability is the
// expansion without its delays.
class TerminfoBackend final : public TerminalHandle {
public:
    explicit TerminfoBackend(TerminalDescription description, int fd = 1);

    // "colors" when the description has both setaf and setab, else 0.
    std::uint32_t colour_count() const { return colour_count_; }
    const TerminalDescription& description() const { return description_; }

    IoStatus write_all(std::string_view bytes) override;
    IoStatus flush() override;
    // Colours 8..15 beyond the colour count fall back to 0..7. Emits setaf
    // when the colour is then within the count, else nothing.
    IoResult<bool> set_foreground(std::uint8_t colour) override;
    // Emits the first of sgr0, sgr and op that the description has.
    IoResult<bool> reset() override;

    // Expands, writing nothing and changing no state, what reset would emit
    // and what set_foreground with each of the colours followed by reset
    // would; the first expansion error, if any. A description that fails here
    // would fail a report in the middle of a run.
    IoStatus check_expansions(std::span<const std::uint8_t> colours) const;

private:
    // A capability to expand, and the parameter it gets when it has one.
    struct Emission {
        const std::string* capability = nullptr;
        std::optional<Parameter> parameter;
    };
    // What set_foreground(colour) and reset() expand; no capability when they emit nothing.
    Emission foreground_emission(std::uint8_t colour) const;
    Emission reset_emission() const;
    static IoResult<std::string> render(const Emission& emission, StaticVariables& statics);
    IoResult<bool> emit(const Emission& emission);

    TerminalDescription description_;
    int fd_;
    std::uint32_t colour_count_ = 0;
    StaticVariables statics_;
};

}  // namespace runner::terminal
