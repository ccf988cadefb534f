#pragma once

// Builds compiled terminfo descriptions byte by byte for the tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runner::terminal::testing {

// Positions of a few capabilities in the standard tables.
inline constexpr std::size_t kAm = 1;
inline constexpr std::size_t kCols = 0;
inline constexpr std::size_t kColors = 13;
inline constexpr std::size_t kCup = 10;
inline constexpr std::size_t kBold = 27;
inline constexpr std::size_t kSgr0 = 39;
inline constexpr std::size_t kSgr = 131;
inline constexpr std::size_t kOp = 297;
inline constexpr std::size_t kSetaf = 359;
inline constexpr std::size_t kSetab = 360;

struct CompiledDescription {
    std::uint16_t magic = 0432;
    std::string names = "test|a test terminal";
    std::vector<std::uint8_t> booleans;
    std::vector<std::uint32_t> numbers;      // written 16 or 32 bits wide by the magic
    std::vector<std::uint16_t> offsets;
    std::string table;
    // Raw header fields written instead of the computed ones when set.
    std::optional<std::uint16_t> names_size, boolean_count, number_count, string_count, table_size;
    bool names_nul = true;        // the NUL after the names
    bool padding = true;          // the padding byte when it is due
    std::string trailer;          // bytes after the string table

    // Sets string capability `index` to `value`, appending it to the table.
    CompiledDescription& string(std::size_t index, const std::string& value) {
        if (offsets.size() <= index) offsets.resize(index + 1, 0xFFFF);
        offsets[index] = static_cast<std::uint16_t>(table.size());
        table += value;
        table += '\0';
        return *this;
    }
    CompiledDescription& number(std::size_t index, std::uint32_t value) {
        if (numbers.size() <= index) numbers.resize(index + 1, magic == 0432 ? 0xFFFFu : 0xFFFFFFFFu);
        numbers[index] = value;
        return *this;
    }

    std::string bytes() const {
        std::string out;
        auto put16 = [&out](std::uint32_t v) {
            out += static_cast<char>(v & 0xFF);
            out += static_cast<char>((v >> 8) & 0xFF);
        };
        const auto computed_names = static_cast<std::uint16_t>(names.size() + 1);
        put16(magic);
        put16(names_size.value_or(computed_names));
        put16(boolean_count.value_or(static_cast<std::uint16_t>(booleans.size())));
        put16(number_count.value_or(static_cast<std::uint16_t>(numbers.size())));
        put16(string_count.value_or(static_cast<std::uint16_t>(offsets.size())));
        put16(table_size.value_or(static_cast<std::uint16_t>(table.size())));
        out += names;
        if (names_nul) out += '\0';
        for (auto b : booleans) out += static_cast<char>(b);
        if (padding && (computed_names + booleans.size()) % 2 != 0) out += '\0';
        for (auto n : numbers) {
            put16(n);
            if (magic == 01036) put16(n >> 16);
        }
        for (auto o : offsets) put16(o);
        out += table;
        out += trailer;
        return out;
    }
};

}  // namespace runner::terminal::testing
