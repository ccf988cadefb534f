/*
 * Turns the bytes of a compiled terminfo entry into a TerminalDescription, and supplies a built-in
 * one for mintty. Parsing is a single forward pass: a bounds-checked reader hands out the header,
 * names, booleans, numbers, string offsets and string table in file order, so the reads must not
 * be reordered. Entries carry no names of their own; their position in a section selects the name
 * from the capability tables. The first problem ends the parse with an error, and no partial
 * description is returned.
 */
#include "runner/terminal/description.hpp"

#include <cstddef>
#include <span>

#include "common/utf8.hpp"
#include "runner/terminal/capability_names.hpp"

namespace runner::terminal {
namespace {

// Octal, as is usual for this format: 0432 is 0x011A, stored as the bytes 1A 01, and 01036 is
// 0x021E, stored as 1E 02.
constexpr std::uint16_t kMagic16 = 0432;   // numbers are 16-bit
constexpr std::uint16_t kMagic32 = 01036;  // numbers are 32-bit
// These two values are markers and not positions in the string table. An absent string is left out
// of the map, while an empty one is stored as "".
constexpr std::uint16_t kStringAbsent = 0xFFFF;
constexpr std::uint16_t kStringEmpty = 0xFFFE;

IoError malformed(std::string what) {
    return IoError::invalid_data("malformed terminal description: " + std::move(what));
}

// Reads little-endian fields from a byte buffer; every read is bounds-checked.
class Reader {
public:
    // Only a view is kept, so the buffer must outlive the reader and the views it returns.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // Cannot wrap below zero, because take moves pos_ only after checking that the bytes are
    // there.
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // On failure the position stays where it was. A count of 0 succeeds with an empty view, even
    // at the end of the buffer.
    std::optional<std::string_view> take(std::size_t count) {
        if (count > remaining()) return std::nullopt;
        std::string_view out = bytes_.substr(pos_, count);
        pos_ += count;
        return out;
    }

    std::optional<std::uint16_t> u16() {
        // The low byte comes first: 1A 01 gives 0x1A | 0x01 << 8 = 0x011A.
        auto raw = take(2);
        if (!raw) return std::nullopt;
        return static_cast<std::uint16_t>(byte(*raw, 0) | (byte(*raw, 1) << 8));
    }

    std::optional<std::uint32_t> u32() {
        auto raw = take(4);
        if (!raw) return std::nullopt;
        return byte(*raw, 0) | (byte(*raw, 1) << 8) | (byte(*raw, 2) << 16) | (byte(*raw, 3) << 24);
    }

private:
    static std::uint32_t byte(std::string_view raw, std::size_t i) {
        // Going through unsigned char prevents sign extension where char is signed: 0xFF must
        // become 255, not 0xFFFFFFFF.
        return static_cast<unsigned char>(raw[i]);
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// A header count: signed 16-bit, -1 counting as 0, other negatives invalid.
IoResult<std::size_t> header_count(std::uint16_t raw, const char* what) {
    // The stored bits are read as signed, so 0xFFFF becomes -1 and counts as 0, while 0xFFFE
    // becomes -2 and is rejected.
    auto value = static_cast<std::int16_t>(raw);
    if (value == -1) return std::size_t{0};
    if (value < 0) return malformed(std::string("negative ") + what + " " + std::to_string(value));
    return static_cast<std::size_t>(value);
}

// Keeps empty parts: "a|b" gives two names, "a|" gives "a" and "", and an empty text gives one
// empty name.
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    while (true) {
        auto bar = text.find('|');
        names.emplace_back(text.substr(0, bar));
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    return names;
}

}  // namespace

// A stored 0 is returned as 0; only a missing entry gives nullopt.
std::optional<std::uint32_t> TerminalDescription::number(std::string_view name) const {
    auto it = numbers.find(name);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
}

// The pointer refers into the map, so it is valid only while the description and that entry exist.
// A string that is present but empty gives a non-null pointer.
const std::string* TerminalDescription::string(std::string_view name) const {
    auto it = strings.find(name);
    return it == strings.end() ? nullptr : &it->second;
}

IoResult<TerminalDescription> parse_description(std::string_view bytes) {
    Reader in(bytes);
    auto truncated = [](const char* section) { return malformed(std::string("truncated ") + section); };

    auto magic = in.u16();
    if (!magic) return truncated("header");
    if (*magic != kMagic16 && *magic != kMagic32) {
        return malformed("unknown magic number " + std::to_string(*magic));
    }
    const bool wide_numbers = *magic == kMagic32;

    std::uint16_t raw_counts[5];
    for (auto& raw : raw_counts) {
        auto value = in.u16();
        if (!value) return truncated("header");
        raw = *value;
    }
    static constexpr const char* kCountNames[5] = {"names size", "boolean count", "number count",
                                                   "string count", "string table size"};
    std::size_t counts[5];
    for (std::size_t i = 0; i < 5; ++i) {
        auto count = header_count(raw_counts[i], kCountNames[i]);
        if (!count) return count.error();
        counts[i] = count.value();
    }
    // The order of these names must match the order of the counts in the header.
    const auto [names_size, boolean_count, number_count, string_count, table_size] = counts;

    const auto booleans = boolean_capability_names();
    const auto numbers = number_capability_names();
    const auto strings = string_capability_names();
    // The size includes the closing NUL, so it must be at least 1; with 0, the subtraction for the
    // names below would wrap around.
    if (names_size == 0) return malformed("empty names section");
    // The loops below index the name tables by position, so these three limits keep them inside
    // the tables.
    if (boolean_count > booleans.size()) return malformed("too many booleans");
    if (number_count > numbers.size()) return malformed("too many numbers");
    if (string_count > strings.size()) return malformed("too many strings");

    TerminalDescription description;

    auto names = in.take(names_size - 1);
    if (!names) return truncated("names");
    if (!vell_common::is_valid_utf8(*names)) return malformed("names are not UTF-8");
    auto names_end = in.take(1);
    if (!names_end) return truncated("names");
    if ((*names_end)[0] != '\0') return malformed("names not terminated by NUL");
    description.names = split_names(*names);

    auto flags = in.take(boolean_count);
    if (!flags) return truncated("booleans");
    for (std::size_t i = 0; i < boolean_count; ++i) {
        // Only the value 1 means set; any other byte is treated like an absent capability.
        if ((*flags)[i] == 1) description.booleans.emplace(booleans[i]);
    }
    // Numbers start at an even offset. The header takes 12 bytes, so names and booleans decide: 6
    // + 1 = 7 is odd, and one padding byte is skipped, whatever its value.
    if ((names_size + boolean_count) % 2 != 0 && !in.take(1)) return truncated("booleans");

    for (std::size_t i = 0; i < number_count; ++i) {
        std::optional<std::uint32_t> value;
        if (wide_numbers) {
            value = in.u32();
            // All ones in the full width means absent. In a 32-bit entry 0xFFFF is therefore an
            // ordinary 65535, while in a 16-bit one it is skipped.
            if (value && *value == 0xFFFFFFFFu) continue;
        } else {
            auto narrow = in.u16();
            if (narrow && *narrow == 0xFFFFu) continue;
            if (narrow) value = *narrow;
        }
        if (!value) return truncated("numbers");
        description.numbers.emplace(numbers[i], *value);
    }

    // The table follows the offsets, so all of them must be read before any string can be
    // resolved.
    std::vector<std::uint16_t> offsets(string_count);
    for (auto& offset : offsets) {
        auto value = in.u16();
        if (!value) return truncated("string offsets");
        offset = *value;
    }
    auto table = in.take(table_size);
    if (!table) return truncated("string table");
    for (std::size_t i = 0; i < string_count; ++i) {
        const std::uint16_t offset = offsets[i];
        if (offset == kStringAbsent) continue;
        if (offset == kStringEmpty) {
            description.strings.emplace(strings[i], std::string());
            continue;
        }
        // A string runs from its offset to the next NUL, so strings may share a tail: in
        // "ab\0cd\0" offset 3 gives "cd" and offset 1 gives "b". A table holds at most 32767
        // bytes, so other offsets with the top bit set fail here as well.
        auto end = offset < table->size() ? table->find('\0', offset) : std::string_view::npos;
        if (end == std::string_view::npos) {
            return malformed("string " + std::string(strings[i]) + " is not terminated inside the table");
        }
        description.strings.emplace(strings[i], std::string(table->substr(offset, end - offset)));
    }
    return description;
}

TerminalDescription msys_description() {
    TerminalDescription description;
    description.names = {"cygwin"};
    description.numbers.emplace("colors", 8u);
    description.strings.emplace("sgr0", "\x1b[0m");
    description.strings.emplace("bold", "\x1b[1m");
    // %p1 pushes the colour and %d prints it, so colour 2 becomes ESC[32m. The single digit after
    // the 3 suits the 8 colours declared above.
    description.strings.emplace("setaf", "\x1b[3%p1%dm");
    description.strings.emplace("setab", "\x1b[4%p1%dm");
    return description;
}

}  // namespace runner::terminal
