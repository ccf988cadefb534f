#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "tool/commands.hpp"
#include "tool/fault.hpp"
#include "tool/platform/environment.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: vell <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "    hook-check                    hand pending messages to the agent of the session\n"
    "                                  (hook event JSON on standard input)\n"
    "    hook-idle                     mark the agent of the session idle\n"
    "                                  (hook event JSON on standard input)\n"
    "    deliver RECIPIENT SENDER      store the message on standard input for RECIPIENT\n"
    "    help                          show this text\n"
    "\n"
    "The session id comes from the hook event's session_id, else VELL_SESSION_ID.\n"
    "The companion home is ZUP_HOME, else HOME/.zup.\n";

constexpr int kUsageError = 2;
// Hook events and messages are small; anything larger is refused, not buffered.
constexpr std::size_t kMaxInput = 16u << 20;

// Standard output with no buffer of its own: what it takes has gone to the
// system, so a hook-check whose write fails knows to the byte how much of its
// output went out. A full output is waited for up to `wait_limit` each time
// the reader makes no room.
class UnbufferedStandardOutput : public std::streambuf {
public:
    explicit UnbufferedStandardOutput(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        return static_cast<std::streamsize>(
            vell::platform::write_standard_output(data, static_cast<std::size_t>(size), wait_limit_));
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return vell::platform::write_standard_output(&byte, 1, wait_limit_) == 1 ? c : traits_type::eof();
    }

private:
    std::chrono::milliseconds wait_limit_;
};

enum class Input { read, too_large, failed };

// Appends first and checks after, so exactly 16 MiB passes and one byte more does not. The string
// never grows more than one buffer beyond the limit.
Input read_stdin(std::string& out) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        out.append(buf, n);
        if (out.size() > kMaxInput) return Input::too_large;
    }
    // fread returns 0 at the end of the input and on an error alike; only ferror tells them apart.
    return std::ferror(stdin) ? Input::failed : Input::read;
}

}  // namespace

int main(int argc, char** argv) {
    vell::platform::binary_standard_streams();
    // The faulty build refuses a failpoint or choice it does not know, so
    // that a misspelt name never passes for the sound tool.
    if (const auto unknown = vell::unknown_testing_name()) {
        std::cerr << "vell: " << *unknown << '\n';
        return kUsageError;
    }
    if (vell::choice("stderr-note-every-run"))
        std::cerr << "vell: note: a run of the stand-in with a note on standard error (VELL_CHOICE)\n";
    const std::vector<std::string> args = vell::platform::arguments(argc, argv);
    if (args.empty()) {
        std::cerr << kUsage;
        return kUsageError;
    }
    const std::string_view command = args[0];
    if (command == "help" || command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    const bool hook = command == "hook-check" || command == "hook-idle";
    if (hook || command == "deliver") {
        if (command == "deliver" && args.size() != 3) {
            std::cerr << "vell deliver: expected RECIPIENT and SENDER\n" << kUsage;
            return kUsageError;
        }
        // A host that stops reading gets a failed write, not a dead hook-check
        // that has already marked its messages delivered.
        vell::platform::survive_broken_pipes();
        std::string input;
        switch (read_stdin(input)) {
            case Input::read: break;
            case Input::too_large:
                std::cerr << "vell " << command << ": standard input exceeds 16 MiB; nothing was done\n";
                return hook ? 0 : 1;
            case Input::failed:
                std::cerr << "vell " << command << ": cannot read standard input: " << std::strerror(errno) << '\n';
                return hook ? 0 : 1;
        }
        UnbufferedStandardOutput unbuffered(vell::output_wait_limit());
        std::ostream out(&unbuffered);
        try {
            if (command == "hook-check") return vell::hook_check(input, out, std::cerr);
            if (command == "hook-idle") return vell::hook_idle(input, out, std::cerr);
            return vell::deliver(args[1], args[2], input, std::cerr);
        } catch (const std::exception& e) {
            std::cerr << "vell " << command << ": " << e.what() << '\n';
            return hook ? 0 : 1;
        }
    }
    std::cerr << "vell: unknown command '" << command << "'\n" << kUsage;
    return kUsageError;
}
