#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/io_error.hpp"
#include "runner/records.hpp"
#include "runner/terminal/console_sink.hpp"

namespace runner::reporters {

namespace colour {
inline constexpr std::uint8_t red = 1;
inline constexpr std::uint8_t green = 2;
inline constexpr std::uint8_t yellow = 3;
}  // namespace colour

// "0.125s": seconds with exactly `decimals` decimals, rounded.
std::string format_seconds(Duration d, int decimals);

// The writing primitives both console reports share. Every piece is written
// and flushed at once, so progress shows while tests run.
class ConsoleWriter {
public:
    ConsoleWriter(terminal::ConsoleSink sink, bool use_colour) : sink_(std::move(sink)), use_colour_(use_colour) {}

    bool use_colour() const { return use_colour_; }

    IoStatus emit_text(std::string_view text);
    // Colour, when on, goes only around the word, and is reset after it.
    IoStatus emit_coloured(std::string_view word, std::uint8_t colour);
    // "test NAME ... "
    IoStatus emit_test_head(const TestDescriptor& desc);

    // "\nrunning N test(s)[ (shuffle seed: S)]\n"
    IoStatus emit_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed);
    // "test NAME has been running for over 60 seconds\n"
    IoStatus emit_timeout(const TestDescriptor& desc);
    // The captured output blocks of a list, then its names sorted byte-wise.
    IoStatus emit_outcome_section(const std::vector<TestOutput>& list, std::string_view title);
    // "\ntest result: ok. N passed; ...; finished in S\n\n"
    IoStatus emit_summary(const RunTally& tally);

private:
    terminal::ConsoleSink sink_;
    bool use_colour_;
};

// Called after each piece the console reports write and flush, with the
// piece: the seam through which the runner's own tests hold a line half
// written. Null by default.
using PieceHook = void (*)(std::string_view piece);
void set_piece_hook(PieceHook hook);

}  // namespace runner::reporters
