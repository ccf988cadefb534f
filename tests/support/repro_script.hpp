#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell_testing {

// A self-contained POSIX sh script that repeats what a case did against a
// tool given as its first argument (`sh repro.sh /path/to/vell`): it makes a
// fresh temporary home ($H), writes the home as it was before the first run,
// byte for byte, then for each step writes what the case changed between the
// runs, seeds the spool rows it seeded, runs the tool with the same
// arguments, environment (paths in the home mapped to $H) and standard input,
// and says on "step N: ..." lines where the run differs from what the suite
// saw, and what the suite expected. Nothing the tool prints is evaluated;
// every byte the script writes comes from a printf format in single quotes,
// all but printable ASCII as octal escapes (a long run of one byte from a
// loop of such a printf), and everything it prints of ids, paths, notes and
// outputs is escaped as a transcript shows a tool's bytes.

// A directory, or a file with its exact content; `path` is relative to the
// home, with '/' between its components.
struct ReproEntry {
    std::string path;
    bool directory = false;
    std::string bytes;
};

// A row put into the `messages` table of `<perch>/spool.db` (the table is
// created when missing), as seed_spool_message does.
struct ReproSpoolRow {
    std::string perch;  // relative to the home
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    std::int64_t ttl_seconds = 0;
};

// Whether a file below the home existed after a run, as the suite saw it.
struct ReproMarker {
    std::string path;  // relative to the home
    bool present = false;
};

// One run of the tool and what comes before it.
struct ReproStep {
    // Made between the previous run and this one, in this order: entries
    // removed, entries written (a directory's parents are made), rows seeded.
    std::vector<std::string> removals;
    std::vector<ReproEntry> writes;
    std::vector<ReproSpoolRow> rows;
    // What the script could not carry over, said before the run.
    std::vector<std::string> notes;

    // The run: the arguments after the program, the variables the suite set
    // (an absolute path in the home is written below $H), standard input.
    std::vector<std::string> args;
    std::vector<std::string> wrapper;  // what runs the tool (strace and its arguments), before it
    // What its host did: read this many bytes of standard output, then
    // closed its end (0: closed before the tool wrote any byte).
    std::optional<std::size_t> stdout_reader_bytes;
    // A kill (SIGKILL) of the tool this many milliseconds after its start.
    std::optional<std::int64_t> kill_after_ms;
    std::vector<std::pair<std::string, std::string>> env;
    std::string input;
    // Steps with the same non-zero group that follow each other are started
    // together, in the background, and then waited for: they ran at once.
    int group = 0;

    // What the suite saw: the exit code (a negative one is the signal that
    // ended the tool), standard output when it was read to its end, the
    // marker files after the run, and how the run ended when the tool did
    // not end by itself ("killed at its time limit of 30 s").
    std::optional<int> exit_code;
    std::optional<std::string> stdout_bytes;
    std::vector<ReproMarker> markers;
    std::string trouble;
    // The suite's own statement of what it expected of this run.
    std::string expected;
};

struct ReproCase {
    std::string title;  // the case's name, said at the top and in the output
    std::string home;   // the home's root as the suite had it, in UTF-8
    std::vector<ReproEntry> start;  // the home before the first run
    std::vector<std::string> notes;  // what the script leaves out of it, said first
    std::vector<ReproStep> steps;
};

// The script's text. Variable names that are not names of the shell
// ([A-Za-z_][A-Za-z0-9_]*) raise std::invalid_argument.
std::string repro_script(const ReproCase& repro);

// `text` as one word of a POSIX shell: as it stands when it holds only
// letters, digits and "_-./:,+=@", else in single quotes.
std::string sh_word(std::string_view text);

// `bytes` as a printf format that prints exactly them, meant for single
// quotes: printable ASCII as it stands but for the quote and the backslash,
// "%" as "%%", every other byte (and a "-" that would begin the format, which
// printf would take for an option) as a three-digit octal escape.
std::string printf_octal(std::string_view bytes);

}  // namespace vell_testing
