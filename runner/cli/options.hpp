#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace runner::cli {

// Every option the runner knows, in the order of the help output; the hidden
// `nocapture` comes last.
enum class OptionId : std::size_t {
    IncludeIgnored,
    Ignored,
    ForceRunInProcess,
    ExcludeShouldPanic,
    Test,
    Bench,
    List,
    FailFast,
    Help,
    Logfile,
    NoCapture,
    TestThreads,
    Skip,
    Quiet,
    Exact,
    Color,
    Format,
    ShowOutput,
    Experimental,
    ReportTime,
    EnsureTime,
    Shuffle,
    ShuffleSeed,
    Nocapture,
};
inline constexpr std::size_t kOptionCount = static_cast<std::size_t>(OptionId::Nocapture) + 1;

enum class Takes { Nothing, Value };
enum class Occurs { Once, Many };

struct OptionDef {
    OptionId id;
    std::string_view short_name;  // empty or one character
    std::string_view long_name;   // empty or at least two characters
    std::string_view hint;        // the value's name in the help; empty for flags
    std::string_view description; // may hold line breaks; wrapped by the help
    Takes takes = Takes::Nothing;
    Occurs occurs = Occurs::Once;
    bool hidden = false;          // accepted, but not in the help

    // The name messages use: the long name when there is one, else the short.
    constexpr std::string_view name() const { return long_name.empty() ? short_name : long_name; }
};

// The one table the splitter, the checks and the help printer all read.
std::span<const OptionDef> option_table();
const OptionDef& option(OptionId id);

// The command line split into options and free arguments: for each option of
// the table its occurrences in command-line order (with the value, for
// options that take one), and the free arguments in order.
class SplitArgs {
public:
    using Occurrences = std::vector<std::optional<std::string>>;

    const Occurrences& occurrences(OptionId id) const { return by_option_[static_cast<std::size_t>(id)]; }
    bool given(OptionId id) const { return !occurrences(id).empty(); }
    // The value of the first occurrence of an option that takes one.
    std::optional<std::string> value(OptionId id) const;
    // Every value of an option that may be given many times.
    std::vector<std::string> values(OptionId id) const;
    const std::vector<std::string>& free() const { return free_; }

    void add(OptionId id, std::optional<std::string> value) {
        by_option_[static_cast<std::size_t>(id)].push_back(std::move(value));
    }
    void add_free(std::string arg) { free_.push_back(std::move(arg)); }

private:
    std::array<Occurrences, kOptionCount> by_option_;
    std::vector<std::string> free_;
};

// Splits the arguments after the program path. Unrecognized options, missing
// values and unexpected values fail at once, in argument order; options given
// more than once are found only after the last argument.
std::variant<SplitArgs, std::string> split_arguments(std::span<const std::string> args);

}  // namespace runner::cli
