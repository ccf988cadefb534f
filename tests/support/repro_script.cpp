#include "tests/support/repro_script.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common/shown_text.hpp"
#include "common/spool_schema.hpp"

namespace vell_testing {
namespace {
namespace repro_impl {

// How many bytes of a file one printf line writes: short lines stay readable
// and far below any limit on a command's arguments.
constexpr std::size_t kChunkBytes = 2048;

// `text` in single quotes for sh: nothing inside them is special but the
// quote itself, which closes them, is written escaped and opens them again.
std::string sq(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// A text the script prints for a person, rendered as a transcript shows a
// tool's bytes (a line feed as \n): no byte of an id, a path, a body or a
// message can act on the terminal, start a line of its own or turn the
// text's direction.
std::string shown(std::string_view text) {
    std::size_t kept = 0;
    return vell_common::escape_output(text, text.size(), {.line_feeds = false, .backslashes = true}, kept);
}

// "$H"/'relative' : a path below the home as one shell word.
std::string home_path(std::string_view relative) { return "\"$H\"/" + sq(relative); }

// A value the suite set: the home's root, or a path below it, is written
// relative to $H (the script's home); anything else as it stands.
std::string mapped_value(std::string_view value, std::string_view home) {
    if (!home.empty() && value.substr(0, home.size()) == home) {
        const std::string_view rest = value.substr(home.size());
        if (rest.empty()) return "\"$H\"";
        if (rest.front() == '/' || rest.front() == '\\') return "\"$H\"" + sq(rest);
    }
    return sq(value);
}

bool shell_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && (i == 0 || c < '0' || c > '9')) return false;
    }
    return true;
}

// A run of one byte at least this long is written by the script's fill
// loop, kRunUnit bytes a printf, instead of as escapes: an empty spool's
// pages are mostly NUL.
constexpr std::size_t kRunBytes = 512;
constexpr std::size_t kRunUnit = 256;

// The length of the run of one byte that begins at `at`.
std::size_t run_length(std::string_view bytes, std::size_t at) {
    std::size_t end = at + 1;
    while (end < bytes.size() && bytes[end] == bytes[at]) ++end;
    return end - at;
}

// Lines that write `bytes` to the file `target` (a shell word), created or
// truncated first: printf lines of at most kChunkBytes bytes, and a long run
// of one byte as a fill loop.
std::string write_lines(const std::string& target, std::string_view bytes, const std::string& what) {
    const std::string or_die = " || die " + sq(what) + "\n";
    std::string out = ": >" + target + or_die;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t run = run_length(bytes, at);
        if (run >= kRunBytes) {
            const std::size_t copies = run / kRunUnit;  // the rest goes with the bytes after it
            out += "fill " + target + " " + std::to_string(copies) + " '" +
                   printf_octal(std::string(kRunUnit, bytes[at])) + "'" + or_die;
            at += copies * kRunUnit;
            continue;
        }
        // Up to the chunk's size, or to the next long run.
        std::size_t end = std::min(at + kChunkBytes, bytes.size());
        for (std::size_t i = at + run; i < end;) {
            const std::size_t next = run_length(bytes, i);
            if (next >= kRunBytes) {
                end = i;
                break;
            }
            i += next;
        }
        out += "printf '" + printf_octal(bytes.substr(at, end - at)) + "' >>" + target + or_die;
        at = end;
    }
    return out;
}

// Writes an entry; `made` holds the directories made so far, whose files
// need no mkdir of their own.
std::string write_entry(const ReproEntry& entry, const std::string& step, std::set<std::string>& made) {
    const std::string what = step + "could not write " + shown(entry.path);
    if (entry.directory) {
        made.insert(entry.path);
        return "mkdir -p " + home_path(entry.path) + " || die " + sq(what) + "\n";
    }
    std::string out;
    const std::size_t slash = entry.path.rfind('/');
    if (slash != std::string::npos && slash > 0 && made.insert(entry.path.substr(0, slash)).second)
        out += "mkdir -p " + home_path(entry.path.substr(0, slash)) + " || die " + sq(what) + "\n";
    return out + write_lines(home_path(entry.path), entry.bytes, what);
}

// The script's fixed part: its settings, the temporary directories and the
// functions that compare and say what differs.
const char* const kPrelude = R"sh(set -u
if [ "$#" -ne 1 ] || [ -z "$1" ]; then
    printf 'usage: sh %s /path/to/vell\n' "$0" >&2
    exit 2
fi
VELL=$1
die() {
    printf '%s\n' "$1" >&2
    exit 2
}
tmp=${TMPDIR:-/tmp}
case $tmp in /*) ;; *) tmp=$(pwd)/$tmp ;; esac
H=$(mktemp -d "$tmp/vell-repro-home.XXXXXX") || die "cannot make a temporary home in $tmp"
S=$(mktemp -d "$tmp/vell-repro-runs.XXXXXX") || die "cannot make a temporary directory in $tmp"
differs=0
# fill FILE N FORMAT: appends to FILE N times the bytes printf writes for FORMAT.
fill() {
    fill_i=0
    while [ "$fill_i" -lt "$2" ]; do
        printf "$3" || return 1
        fill_i=$((fill_i + 1))
    done >>"$1"
}
say() {
    printf 'step %s: %s\n' "$1" "$2"
}
# A file for a person: sed's l shows every byte that is not printable as an
# escape and ends each line with $.
show() {
    if [ -s "$1" ]; then
        sed -n l "$1" | head -n 40 | sed 's/^/    /'
    else
        printf '    (nothing)\n'
    fi
}
check_code() {
    if [ "$2" = "$3" ]; then
        say "$1" "exit code $2, as the suite saw"
    else
        say "$1" "exit code $2; the suite saw $3"
        differs=1
    fi
}
check_stdout() {
    if cmp -s "$S/$1.out" "$S/$1.saw"; then
        say "$1" "standard output is what the suite saw ($(wc -c <"$S/$1.out" | tr -d ' ') bytes)"
    else
        say "$1" "standard output differs from what the suite saw; the suite saw:"
        show "$S/$1.saw"
        printf '  this run printed:\n'
        show "$S/$1.out"
        differs=1
    fi
}
# check_marker N PATH WAS SHOWN: PATH below the home as the suite saw it
# (present or absent), SHOWN the path as it is said.
check_marker() {
    if [ -e "$H/$2" ]; then now=present; else now=absent; fi
    if [ "$now" != "$3" ]; then
        say "$1" "$4 is $now after the run; the suite saw it $3"
        differs=1
    fi
}
)sh";

// What runs made as the suite made them need, asked before the first run: a
// machine that cannot make them ends the script with a status of its own,
// which is neither a pass nor a failure.
const char* const kFaultPrelude = R"sh(# cannot_replay WHY: the runs cannot be made here as the suite made them.
cannot_replay() {
    printf 'cannot replay here: %s\n' "$1"
    printf 'no run was made: the script exits 77, which says neither that the failure reproduces nor that it does not\n'
    rm -rf "$H" "$S"
    exit 77
}
# A bound for the script's own waits where timeout(1) is there.
if command -v timeout >/dev/null 2>&1; then bounded="timeout -s KILL 10"; else bounded=; fi
# need_tracer PATH SHOWN: strace at PATH (said as SHOWN), there and able to
# trace a program here (ptrace allowed), for the runs it kills or holds at
# a chosen call.
need_tracer() {
    if [ ! -x "$1" ]; then
        cannot_replay "the suite ran vell under $2, to kill or hold it at a chosen call, and there is no such program here"
    fi
    $bounded "$1" -f -qq -o /dev/null -e trace=none "$1" -V </dev/null >/dev/null 2>"$S/tracer.err"
    tracer_status=$?
    if [ "$tracer_status" -ne 0 ]; then
        printf '%s -f -e trace=none %s -V: exit status %s, and on standard error:\n' "$2" "$2" "$tracer_status"
        show "$S/tracer.err"
        cannot_replay "$2 cannot trace a program here (ptrace is not allowed, or strace is not what it was)"
    fi
}
# need_timeout: timeout(1), which kills a run at a moment as the suite did.
need_timeout() {
    command -v timeout >/dev/null 2>&1 ||
        cannot_replay "the suite killed vell at a moment of its run, which this script does with timeout(1), and there is none here"
}
# wait_gone FILE: waits, 10 s at most, for FILE, which a host's reader makes
# once it has closed its end of the tool's standard output.
wait_gone() {
    wait_i=0
    while [ ! -e "$1" ]; do
        [ "$wait_i" -ge 1000 ] && return 1
        if sleep 0.01 2>/dev/null; then wait_i=$((wait_i + 1)); else sleep 1; wait_i=$((wait_i + 100)); fi
    done
}
)sh";

// Seeds one row: with the sqlite3 command when there is one, else with
// Python's sqlite3 module. The text values come from files, read as bytes
// and stored as TEXT, so that no byte of them is ever part of a statement.
const char* const kSeeder = R"sh(if command -v sqlite3 >/dev/null 2>&1; then
    seeder=sqlite3
elif /usr/bin/env python3 -c 'import sqlite3' >/dev/null 2>&1; then
    seeder=python3
else
    die "this script seeds spool rows between the runs and needs the sqlite3 command, or python3 with its sqlite3 module; neither was found"
fi
# seed_row DB FROM_FILE BODY_FILE CREATED_AT TTL_SECONDS (files in $S, plain names)
seed_row() {
    if [ "$seeder" = sqlite3 ]; then
        (cd "$S" && sqlite3 -batch -bail -init /dev/null "$1" "$create_table;
INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (CAST(readfile('$2') AS TEXT), CAST(readfile('$3') AS TEXT), $4, $5);")
    else
        /usr/bin/env python3 - "$1" "$S/$2" "$S/$3" "$4" "$5" "$create_table" <<'EOF'
import sqlite3, sys
db, from_file, body_file, created_at, ttl_seconds, create_table = sys.argv[1:]
with open(from_file, "rb") as f:
    from_id = f.read()
with open(body_file, "rb") as f:
    body = f.read()
con = sqlite3.connect(db)
con.execute(create_table)
con.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
            "VALUES (CAST(? AS TEXT), CAST(? AS TEXT), ?, ?)",
            (from_id, body, int(created_at), int(ttl_seconds)))
con.commit()
con.close()
EOF
    fi
}
)sh";

// The exit status sh reports for an exit code the suite saw: a signal's end
// (a negative code here) as 128 plus the signal's number.
int shell_status(int code) { return code < 0 && code > -128 ? 128 - code : code; }

// Whether the run went through strace (a kill or a hold at a chosen call).
bool traced(const ReproStep& step) {
    if (step.wrapper.empty()) return false;
    const std::string& program = step.wrapper.front();
    const std::size_t slash = program.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    return name == "strace" || name == "strace.exe";
}

// Milliseconds as timeout(1) takes them: seconds with three decimals.
std::string seconds_of(std::int64_t ms) {
    if (ms < 0) ms = 0;
    std::string frac = std::to_string(ms % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    return std::to_string(ms / 1000) + "." + frac;
}

// The run's command, its standard output left to the caller when
// `stdout_to_file` is false (a host that reads it in a pipe).
std::string run_command(const ReproStep& step, const std::string& n, std::string_view home,
                        bool stdout_to_file = true) {
    std::string out;
    for (const auto& [name, value] : step.env) {
        if (!shell_name(name)) throw std::invalid_argument("not a variable name of the shell: " + name);
        out += name + "=" + mapped_value(value, home) + " ";
    }
    // A kill at a moment: timeout ends the run's group with SIGKILL then.
    if (step.kill_after_ms) out += "timeout -s KILL " + seconds_of(*step.kill_after_ms) + " ";
    for (const std::string& word : step.wrapper) out += mapped_value(word, home) + " ";
    out += "\"$VELL\"";
    for (const std::string& arg : step.args) {
        out += ' ';
        out += mapped_value(arg, home);
    }
    out += " <\"$S/" + n + ".in\"";
    if (stdout_to_file) out += " >\"$S/" + n + ".out\"";
    out += " 2>\"$S/" + n + ".err\"";
    return out;
}

// A run whose host reads the first N bytes of its standard output and
// closes its end (N = 0: closed before the tool writes any byte), as the
// suite's run was made: the tool's output is a pipe, and its SIGPIPE is as
// the shell leaves it (at its default), so that it meets the closed pipe as
// under a host. What the host read goes to N.out, the exit status to N.code
// ("none" when the reader did not go in time).
std::string cut_run(const ReproStep& step, const std::string& n, std::string_view home) {
    const std::string file = "\"$S/" + n;
    const std::string command = run_command(step, n, home, false) + "; echo $? >" + file + ".code\"";
    if (*step.stdout_reader_bytes == 0) {
        return "rm -f " + file + ".gone\"\n: >" + file + ".out\"\n{ if wait_gone " + file + ".gone\"; then " +
               command + "; else echo none >" + file + ".code\"; fi; } | { exec 0<&-; : >" + file + ".gone\"; }\n";
    }
    return "{ " + command + "; } | dd bs=1 count=" + std::to_string(*step.stdout_reader_bytes) + " of=" + file +
           ".out\" 2>/dev/null\n";
}

// The lines that make the run: a run with a host fault leaves its status in
// "$S/N.code" (`to_file`), any other is one command whose $? the caller reads.
std::string run_lines(const ReproStep& step, const std::string& n, std::string_view home, bool& to_file) {
    to_file = step.stdout_reader_bytes.has_value();
    if (to_file) return cut_run(step, n, home);
    return run_command(step, n, home) + "\n";
}

std::string checks(const ReproStep& step, const std::string& n) {
    std::string out;
    if (!step.trouble.empty()) out += "say " + n + " " + sq("the suite's run: " + shown(step.trouble)) + "\n";
    if (step.exit_code) out += "check_code " + n + " \"$code\" " + std::to_string(shell_status(*step.exit_code)) + "\n";
    if (step.stdout_bytes) out += "check_stdout " + n + "\n";
    for (const ReproMarker& marker : step.markers) {
        out += "check_marker " + n + " " + sq(marker.path) + (marker.present ? " present " : " absent ") +
               sq(shown(marker.path)) + "\n";
    }
    if (!step.expected.empty()) out += "say " + n + " " + sq("the suite expected: " + shown(step.expected)) + "\n";
    return out;
}

}  // namespace repro_impl
}  // namespace

using namespace repro_impl;

std::string sh_word(std::string_view text) {
    bool plain = !text.empty();
    for (const char c : text) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("_-./:,+=@").find(c) != std::string_view::npos);
    }
    return plain ? std::string(text) : sq(text);
}

std::string printf_octal(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto b = static_cast<unsigned char>(c);
        // In single quotes only the quote is special, and in a format only
        // the backslash and the percent sign; a format that begins with "-"
        // would be taken for an option.
        const bool plain = b >= 0x20 && b < 0x7F && c != '\'' && c != '\\' && (i > 0 || c != '-');
        if (plain && c != '%') {
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += '\\';
            out += static_cast<char>('0' + (b >> 6));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
        }
    }
    return out;
}

std::string repro_script(const ReproCase& repro) {
    bool rows = false;
    for (const ReproStep& step : repro.steps) rows = rows || !step.rows.empty();

    std::string out = "#!/bin/sh\n";
    out += "# Repeats the tool runs of " + shown(repro.title) + " against the vell named by the argument:\n";
    out += "#     sh repro.sh /path/to/vell\n";
    out += "# It builds the case's home as it was before the first run in a new temporary\n";
    out += "# directory ($H), makes the " + std::to_string(repro.steps.size()) +
           " run(s) in order with what the suite set and wrote between them,\n";
    out += "# and says on \"step N:\" lines where a run differs from what the suite saw.\n";
    out += "# A run the suite made under strace (killed or held at a chosen call), killed\n";
    out += "# at a moment (with timeout(1)), or whose host read only the first bytes of its\n";
    out += "# output and closed the pipe is made so again.\n";
    out += "# Exit status: 1 when the failure reproduces (every run did what the suite saw),\n";
    out += "# 0 when a run differed (this vell no longer does what failed: the suite judges\n";
    out += "# what it does now), 2 when the script could not do its part, 77 when this\n";
    out += "# machine cannot make the runs as the suite made them (no strace, or strace\n";
    out += "# cannot trace here; no timeout(1)): neither a pass nor a failure.\n";
    out += kPrelude;
    out += "create_table=" + sq(vell_common::kSpoolCreateTable) + "\n";
    if (rows) out += kSeeder;
    // What this machine needs to make the runs as the suite made them.
    std::set<std::string> tracers;
    bool moments = false, cuts = false;
    for (const ReproStep& step : repro.steps) {
        if (traced(step)) tracers.insert(step.wrapper.front());
        moments = moments || step.kill_after_ms.has_value();
        cuts = cuts || step.stdout_reader_bytes.has_value();
    }
    if (!tracers.empty() || moments || cuts) out += kFaultPrelude;
    for (const std::string& tracer : tracers)
        out += "need_tracer " + mapped_value(tracer, repro.home) + " " + sq(shown(tracer)) + "\n";
    if (moments) out += "need_timeout\n";
    out += "printf '%s\\n' " + sq("repeating the tool runs of " + shown(repro.title)) + "\n";
    out += "printf 'home: %s\\n' \"$H\"\n";
    for (const std::string& note : repro.notes) out += "printf 'note: %s\\n' " + sq(shown(note)) + "\n";
    out += "\n# The home before the first run.\n";
    std::set<std::string> made;
    for (const ReproEntry& entry : repro.start) out += write_entry(entry, "", made);

    for (std::size_t i = 0; i < repro.steps.size(); ++i) {
        const ReproStep& step = repro.steps[i];
        const std::string n = std::to_string(i + 1);
        const std::string where = "step " + n + ": ";
        out += "\n# Step " + n + ".\n";
        for (const std::string& gone : step.removals)
            out += "rm -rf " + home_path(gone) + " || die " + sq(where + "could not remove " + shown(gone)) + "\n";
        made.clear();  // the tool may have removed them since
        for (const ReproEntry& entry : step.writes) out += write_entry(entry, where, made);
        for (std::size_t r = 0; r < step.rows.size(); ++r) {
            const ReproSpoolRow& row = step.rows[r];
            const std::string file = "row" + n + "_" + std::to_string(r + 1);
            const std::string what = where + "could not seed a spool row in " + shown(row.perch);
            out += write_lines("\"$S\"/" + file + ".from", row.from_id, what);
            out += write_lines("\"$S\"/" + file + ".body", row.body, what);
            out += "seed_row " + home_path(row.perch + "/spool.db") + " " + file + ".from " + file + ".body " +
                   std::to_string(row.created_at) + " " + std::to_string(row.ttl_seconds) + " || die " + sq(what) +
                   "\n";
        }
        out += write_lines("\"$S/" + n + ".in\"", step.input, where + "could not write the standard input");
        if (step.stdout_bytes)
            out += write_lines("\"$S/" + n + ".saw\"", *step.stdout_bytes,
                               where + "could not write the suite's output");
        std::string shown_args = "vell";
        for (const std::string& arg : step.args) {
            shown_args += ' ';
            shown_args += shown(arg);
        }
        out += "say " + n + " " + sq(shown_args) + "\n";
        for (const std::string& note : step.notes) out += "say " + n + " " + sq("note: " + shown(note)) + "\n";

        const bool together = step.group != 0 &&
                              ((i + 1 < repro.steps.size() && repro.steps[i + 1].group == step.group) ||
                               (i > 0 && repro.steps[i - 1].group == step.group));
        bool to_file = false;
        const std::string lines = run_lines(step, n, repro.home, to_file);
        const std::string read_code = "code=$(cat \"$S/" + n + ".code\")\n[ \"$code\" = none ] && die " +
                                      sq(where + "the host's reader of standard output did not go within 10 s") +
                                      "\n";
        if (!together) {
            out += lines;
            out += to_file ? read_code : "code=$?\n";
            out += checks(step, n);
            continue;
        }
        // A step that ran at the same time as its neighbours of the group:
        // all of them are started before any is waited for.
        if (to_file) out += "(\n" + lines + ") &\n";
        else out += "( " + run_command(step, n, repro.home) + "; echo $? >\"$S/" + n + ".code\" ) &\n";
        const bool last = i + 1 == repro.steps.size() || repro.steps[i + 1].group != step.group;
        if (!last) continue;
        out += "wait\n";
        std::size_t first = i;
        while (first > 0 && repro.steps[first - 1].group == step.group) --first;
        for (std::size_t k = first; k <= i; ++k) {
            const std::string m = std::to_string(k + 1);
            out += "code=$(cat \"$S/" + m + ".code\")\n";
            out += checks(repro.steps[k], m);
        }
    }

    out += "\nif [ \"$differs\" = 0 ]; then\n";
    bool said = false;
    for (const ReproStep& step : repro.steps) said = said || !step.expected.empty();
    out += said ? "    printf 'every run did what the suite saw; what the suite expected is said above\\n'\n"
                : "    printf 'every run did what the suite saw; the failure of the case says what it expected\\n'\n";
    out += "    printf 'the failure reproduces\\n'\n";
    out += "else\n";
    out += "    printf 'the runs differ from what the suite saw where a step says so\\n'\n";
    out += "    printf 'the failure does not reproduce; the suite judges what this vell does now\\n'\n";
    out += "fi\n";
    out += "printf 'the home after the runs: %s; their outputs: %s (N.out, N.err); remove both when done\\n' \"$H\" "
           "\"$S\"\n";
    out += "[ \"$differs\" = 0 ] && exit 1\n";
    out += "exit 0\n";
    return out;
}

}  // namespace vell_testing
