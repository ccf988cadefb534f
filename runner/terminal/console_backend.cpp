#include "runner/terminal/console_backend.hpp"

#include <utility>

#include "runner/platform/file.hpp"

namespace runner::terminal {
namespace {

// Indexed by the low three attribute bits (blue 0x1, green 0x2, red 0x4).
constexpr std::uint8_t kColourOfBits[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Indexed by colour modulo 8 (black, red, green, yellow, blue, magenta, cyan, white).
constexpr std::uint16_t kBitsOfColour[8] = {0x0, 0x4, 0x2, 0x6, 0x1, 0x5, 0x3, 0x7};
constexpr std::uint16_t kIntensity = 0x8;

// The colour of four attribute bits; higher bits are ignored.
std::uint8_t colour_of_attribute_bits(std::uint16_t bits) {
    const std::uint8_t base = kColourOfBits[bits & 0x7u];
    return (bits & kIntensity) != 0 ? static_cast<std::uint8_t>(base + 8) : base;
}

}  // namespace

std::uint16_t attribute_bits_of_colour(std::uint8_t colour) {
    const std::uint16_t base = kBitsOfColour[colour % 8];
    // Colour 12 gives 12 % 8 = 4, so 0x1, and with intensity 0x9.
    return colour >= 8 && colour <= 15 ? static_cast<std::uint16_t>(base | kIntensity) : base;
}

ConsoleBackend::ConsoleBackend(std::unique_ptr<ConsoleApi> api, int fd) : api_(std::move(api)), fd_(fd) {
    if (const auto attributes = api_->query_attributes()) {
        default_foreground_ = colour_of_attribute_bits(*attributes & 0xFu);
        // For 0x1F the low four bits give foreground 15 and the next four give background 4.
        default_background_ = colour_of_attribute_bits((*attributes >> 4) & 0xFu);
    }
    foreground_ = default_foreground_;
    background_ = default_background_;
}

IoStatus ConsoleBackend::write_all(std::string_view bytes) { return platform::write_all(fd_, bytes); }

IoStatus ConsoleBackend::flush() { return {}; }

IoResult<bool> ConsoleBackend::set_foreground(std::uint8_t colour) {
    foreground_ = colour;
    apply();
    return true;
}

IoResult<bool> ConsoleBackend::reset() {
    foreground_ = default_foreground_;
    background_ = default_background_;
    apply();
    return true;
}

void ConsoleBackend::apply() {
    // Attributes colour text as it reaches the console, so output still buffered must go out first
    // or it would appear in the new colour.
    api_->flush_output();
    api_->set_attributes(
        static_cast<std::uint16_t>(attribute_bits_of_colour(foreground_) | attribute_bits_of_colour(background_) << 4));
}

}  // namespace runner::terminal
