// Fuzzes the compiled-description reader and the parameterised-string
// expander. The input is read as a compiled description; every string of a
// description that parses is expanded with several parameter sets, and the
// description is checked and driven through a TerminfoBackend. The input is
// also expanded as a capability string itself, so that the expander sees
// arbitrary text even when the input is not a description.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "runner/terminal/description.hpp"
#include "runner/terminal/expand.hpp"
#include "runner/terminal/terminfo_backend.hpp"

namespace {

using runner::terminal::Parameter;

const std::vector<std::vector<Parameter>>& parameter_sets() {
    static const std::vector<std::vector<Parameter>> sets = {
        {},
        {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4}, std::int32_t{5}, std::int32_t{6},
         std::int32_t{7}, std::int32_t{8}, std::int32_t{9}},
        {std::int32_t{INT_MIN}, std::int32_t{-1}, std::int32_t{INT_MAX}, std::int32_t{0}},
        {std::string("text"), std::int32_t{200}, std::string(), std::int32_t{-7}},
    };
    return sets;
}

void expand_all_ways(std::string_view capability, runner::terminal::StaticVariables& statics) {
    for (const auto& parameters : parameter_sets()) {
        auto first = runner::terminal::expand(capability, parameters);
        auto second = runner::terminal::expand(capability, parameters);
        // With fresh static variables an expansion depends on its input only.
        if (first.ok() != second.ok() || (first.ok() && first.value() != second.value())) std::abort();
        if (!first.ok() && first.error().message.empty()) std::abort();
        (void)runner::terminal::expand(capability, parameters, statics);
        if (first.ok() && runner::terminal::without_delays(first.value()).size() > first.value().size()) std::abort();
    }
}

int null_fd() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    runner::terminal::StaticVariables statics;

    auto parsed = runner::terminal::parse_description(bytes);
    if (parsed.ok()) {
        const auto& description = parsed.value();
        for (const auto& [name, value] : description.strings) expand_all_ways(value, statics);
        runner::terminal::TerminfoBackend backend(description, null_fd());
        const std::uint8_t report_colours[] = {1, 2, 3, 9};
        (void)backend.check_expansions(report_colours);
        for (int colour = 0; colour < 20; ++colour) (void)backend.set_foreground(static_cast<std::uint8_t>(colour));
        (void)backend.reset();
    } else if (parsed.error().message.empty()) {
        std::abort();
    }

    expand_all_ways(bytes, statics);
    return 0;
}
