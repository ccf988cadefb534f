/*
 * Drives a ConsoleBackend against a fake console that logs its calls, then compares the log with
 * the expected sequence. The backend owns the fake, so the test reaches the calls through a log
 * that both share. One test also gives the backend a pipe, to check the text separately from the
 * colour calls.
 */
#include "runner/terminal/console_backend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runner/terminal/terminal_test_env.hpp"

namespace runner::terminal {
namespace {

using testing::CapturePipe;

// Records every console call, in order: "query", "flush", "set 0x..".
struct Recorded {
    std::vector<std::string> calls;
};

class RecordingConsole final : public ConsoleApi {
public:
    // The attributes given here are the answer to the query; nullopt plays a console that cannot
    // be read.
    RecordingConsole(std::shared_ptr<Recorded> log, std::optional<std::uint16_t> attributes)
        : log_(std::move(log)), attributes_(attributes) {}
    std::optional<std::uint16_t> query_attributes() override {
        log_->calls.emplace_back("query");
        return attributes_;
    }
    void flush_output() override { log_->calls.emplace_back("flush"); }
    void set_attributes(std::uint16_t attributes) override {
        // Large enough for any 16-bit value: "set 0x", at most four digits and the terminator take
        // 11 bytes.
        char text[16];
        std::snprintf(text, sizeof text, "set 0x%02x", static_cast<unsigned>(attributes));
        log_->calls.emplace_back(text);
    }

private:
    std::shared_ptr<Recorded> log_;
    std::optional<std::uint16_t> attributes_;
};

// The descriptor matters only to a test that writes text, since the colour calls go through the
// fake.
ConsoleBackend backend_with(std::shared_ptr<Recorded> log, std::optional<std::uint16_t> attributes, int fd = 1) {
    return ConsoleBackend(std::make_unique<RecordingConsole>(std::move(log), attributes), fd);
}

// Colour numbers as the reports use them, and the console's bits for them.
TEST(ConsoleBackend, EveryColourSetsItsBitsOverTheDefaultBackground) {
    // Indexed by colour and written out as literals, so the backend's own tables are not used to
    // check themselves.
    constexpr std::uint16_t kBits[16] = {0x0, 0x4, 0x2, 0x6, 0x1, 0x5, 0x3, 0x7,
                                         0x8, 0xC, 0xA, 0xE, 0x9, 0xD, 0xB, 0xF};
    for (std::uint8_t colour = 0; colour < 16; ++colour) {
        auto log = std::make_shared<Recorded>();
        auto backend = backend_with(log, 0x1F);  // white on blue
        // Construction has already logged "query"; clearing it leaves just the calls made by
        // set_foreground.
        log->calls.clear();
        const auto set = backend.set_foreground(colour);
        ASSERT_TRUE(set.ok());
        EXPECT_TRUE(set.value());
        char expected[16];
        // The default 0x1F has 0x1 as its background half, which stays in place as 0x10. Colour 12
        // has bits 0x9, so the call expected is "set 0x19".
        std::snprintf(expected, sizeof expected, "set 0x%02x", static_cast<unsigned>(0x10 | kBits[colour]));
        EXPECT_EQ(log->calls, (std::vector<std::string>{"flush", expected})) << "colour " << int(colour);
    }
}

TEST(ConsoleBackend, ColoursPastFifteenUseTheirLowThreeBitsWithoutIntensity) {
    auto log = std::make_shared<Recorded>();
    auto backend = backend_with(log, 0x07);
    log->calls.clear();
    ASSERT_TRUE(backend.set_foreground(17).ok());  // 17 % 8 = red
    EXPECT_EQ(log->calls.back(), "set 0x04");
}

// Every attribute byte decodes to the defaults that reset brings back: the
// low four bits the foreground, the next four the background.
TEST(ConsoleBackend, DefaultsDecodedFromEveryAttributeByteComeBackOnReset) {
    // Indexed by the four attribute bits, the inverse of the table in the colour test: bits 0x9
    // give colour 12 here, and colour 12 gives bits 0x9 there.
    constexpr std::uint8_t kColourOf[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto log = std::make_shared<Recorded>();
        auto backend = backend_with(log, static_cast<std::uint16_t>(byte | 0x4000));  // higher bits are ignored
        EXPECT_EQ(backend.default_foreground(), kColourOf[byte & 0xF]) << byte;
        EXPECT_EQ(backend.default_background(), kColourOf[byte >> 4]) << byte;
        ASSERT_TRUE(backend.set_foreground(byte % 2 == 0 ? 1 : 2).ok());
        log->calls.clear();
        const auto reset = backend.reset();
        ASSERT_TRUE(reset.ok());
        EXPECT_TRUE(reset.value());
        char expected[16];
        // The reset value is rebuilt from the two decoded colours, so the extra 0x4000 bit does
        // not return. Byte 0x1F decodes to colours 15 and 4, which encode back to 0x1F.
        std::snprintf(expected, sizeof expected, "set 0x%02x", byte);
        EXPECT_EQ(log->calls, (std::vector<std::string>{"flush", expected})) << byte;
    }
}

TEST(ConsoleBackend, WithoutAConsoleTheDefaultsAreWhiteOnBlack) {
    auto log = std::make_shared<Recorded>();
    auto backend = backend_with(log, std::nullopt);
    EXPECT_EQ(log->calls, std::vector<std::string>{"query"}) << "asked once, when made";
    EXPECT_EQ(backend.default_foreground(), 7);
    EXPECT_EQ(backend.default_background(), 0);
    ASSERT_TRUE(backend.reset().ok());
    // Colour 7 encodes as 0x7 in the low half and colour 0 as 0x0 in the high half.
    EXPECT_EQ(log->calls.back(), "set 0x07");
}

TEST(ConsoleBackend, WritesGoStraightToItsDescriptorBetweenTheAttributeCalls) {
    CapturePipe out;
    auto log = std::make_shared<Recorded>();
    auto backend = backend_with(log, 0x07, out.fd());
    ASSERT_TRUE(backend.write_all("plain ").ok());
    EXPECT_EQ(out.take(), "plain ") << "visible before any flush";
    ASSERT_TRUE(backend.set_foreground(2).ok());
    ASSERT_TRUE(backend.write_all("ok").ok());
    ASSERT_TRUE(backend.reset().ok());
    ASSERT_TRUE(backend.flush().ok());
    EXPECT_EQ(out.take(), "ok") << "no escape sequences: colour is out of band";
    // The two "flush" entries come from set_foreground and reset, each just ahead of its attribute
    // call. The backend's own write_all and flush leave no entry in the log.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"query", "flush", "set 0x02", "flush", "set 0x07"}));
}

}  // namespace
}  // namespace runner::terminal
