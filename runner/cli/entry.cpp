#include "runner/cli/entry.hpp"

#include <cstdio>
#include <vector>

#include "runner/capture.hpp"
#include "runner/cli/help.hpp"
#include "runner/console.hpp"
#include "runner/exit_status.hpp"
#include "runner/failure_report.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/signals.hpp"
#include "runner/platform/standard_streams.hpp"
#include "runner/run_loop.hpp"

namespace runner {
namespace {

void report_error(std::string_view what, std::string_view message) {
    std::string line = "error: ";
    line += what;
    line += message;
    line += '\n';
    write_console(stderr, line);
}

IoStatus write_stdout(std::string_view text) {
    std::lock_guard lock(console_mutex());
    std::fflush(stdout);
    RUNNER_TRY(platform::write_all(1, text));  // standard output
    platform::note_stdout_written(text);
    return {};
}

int list_or_run(const RunConfig& config, std::span<const TestDescriptor> entries) {
    if (config.list) {
        const IoStatus listed = console_listing(config, entries);
        if (!listed) {
            report_error("io error when listing tests: ", listed.error().describe());
            return kExitFailure;
        }
        return kExitSuccess;
    }
    if (!config.nocapture) install_capture_hooks();
    const IoResult<bool> verdict = console_run(config, entries);
    // Tests that a fail-fast stop or an output error left running may still
    // start threads or fail until the process ends, which it does right after
    // this: their output stays theirs, so the hooks stay in place for them.
    if (!config.nocapture && !run_left_tests_running()) remove_capture_hooks();
    if (!verdict) {
        report_error("io error when listing tests: ", verdict.error().describe());
        return kExitFailure;
    }
    return verdict.value() ? kExitSuccess : kExitFailure;
}

}  // namespace

namespace detail {

int test_main_with(std::span<const std::string> args, std::span<const TestDescriptor> entries,
                   const cli::Settings& settings) {
    const std::vector<TestDescriptor> copies(entries.begin(), entries.end());
    cli::ParseOutcome parsed = cli::parse_command_line(args, settings);

    if (const auto* error = std::get_if<cli::ParseError>(&parsed)) {
        report_error("", error->message);
        return kExitFailure;
    }
    if (const auto* fatal_setting = std::get_if<cli::FatalSetting>(&parsed)) fatal(fatal_setting->message);
    if (std::holds_alternative<cli::HelpRequested>(parsed)) {
        const IoStatus written = write_stdout(cli::help_text(args.empty() ? "..." : args.front()));
        if (!written) {
            report_error("io error when printing help: ", written.error().describe());
            return kExitFailure;
        }
        return kExitSuccess;
    }

    const RunConfig& config = std::get<RunConfig>(parsed);
    if (config.logfile) {
        if (config.format == OutputFormat::Json || config.format == OutputFormat::Junit) {
            // A machine-readable report is exactly its document: the warning
            // would make its first line or its declaration unreadable.
            write_console(stderr, "warning: `--logfile` is deprecated\n");
        } else {
            // An error here shows again, and is reported, at the first report line.
            (void)write_stdout("warning: `--logfile` is deprecated");
        }
    }
    return list_or_run(config, copies);
}

}  // namespace detail

int test_main(int argc, const char* const* argv, std::span<const TestDescriptor> entries) {
    platform::prepare_standard_streams();
    platform::watch_interrupt_signals();

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    const int status = detail::test_main_with(args, entries, cli::process_settings());
    // From here the process ends with `status`, unless an interrupt came
    // first: then it ends by that signal, and this does not return.
    platform::settle_run_end();
    if (run_left_tests_running()) platform::end_process(status);
    std::fflush(stdout);
    return status;
}

}  // namespace runner
