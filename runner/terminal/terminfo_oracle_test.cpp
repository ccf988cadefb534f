// Checks the description reader and the expander against an independent
// implementation of the same format: ncurses' infocmp and tput, run over every
// compiled description installed on the machine.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "runner/terminal/capability_names.hpp"
#include "runner/terminal/description_lookup.hpp"
#include "runner/terminal/expand.hpp"

// Each distinct description file in the system's terminfo trees is read by this program's own
// reader and by infocmp, and the two results are compared. Some of its strings are then expanded
// here and by tput with the same arguments, and the output bytes must match. check_description
// does both steps for one file and writes into the Outcome it is given. The first test spreads the
// files over threads that each own an Outcome and sums them after the join. The second compiles a
// description with tic and sends it through the same check. Both skip when a needed tool is
// absent.
extern char** environ;

namespace runner::terminal {
namespace {

namespace fs = std::filesystem;

// Tries the PATH directories in order and returns the first match. An empty element between colons
// means the current directory, and an unset PATH falls back to the two usual directories.
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A status of -1 means there is no exit code: the pipes or the spawn failed, or a signal ended the
// program.
struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs a program with `input` on its standard input and collects its standard
// output; standard error is discarded.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input) {
    int in[2], out[2];
    // Close-on-exec keeps the child from holding the parent's ends. If it kept the write end of
    // its own input, it would never see end of file there. Setting the flag at creation also
    // covers a child spawned by another worker thread at the same moment. The copies dup2 makes on
    // 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The pointers in argv refer into these strings, so the vector must be complete before the
    // first pointer is taken and must outlive the spawn.
    std::vector<std::string> all_args = {program};
    all_args.insert(all_args.end(), args.begin(), args.end());
    for (auto& a : all_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets exactly these variables and nothing from this process, so the caller's TERM
    // or TERMINFO cannot change what the tools print. The copy supplies the writable strings that
    // the spawn's signature asks for.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The path is used as given, without a PATH search. Failure comes back as the return value,
    // and pid means something only when that is 0.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // With the child started, the parent gives up its copies of the child's two ends. If out[1]
    // stayed open here, the read loop below would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ProgramRun result;
    if (spawned == 0) {
        // The inputs are far below a pipe's capacity, so writing all first cannot block.
        std::string_view rest = input;
        // A write may take only part of the bytes, so the rest is offered again until nothing is
        // left or a write fails.
        while (!rest.empty()) {
            const ssize_t n = ::write(in[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::close(in[1]);
    // Closing the input above tells a child that reads to end of file, as tput -S does, that the
    // script is complete. Its output is then drained until the write end closes.
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting comes after draining: a child with more output than the pipe holds would block on
    // its write and never exit.
    if (spawned == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

// Decodes a string value as infocmp prints it (terminfo source escapes).
std::string decode_source_string(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] == '^') {
            out += "%^";  // the XOR operator, not a control character
            ++i;
        } else if (c == '^' && i + 1 < text.size()) {
            // Keeping the low five bits gives the control character: ^[ is 0x5B & 0x1F = 0x1B, the
            // escape byte. ^? is the exception and means 0x7F.
            const char x = text[++i];
            out += x == '?' ? '\x7f' : static_cast<char>(x & 0x1f);
        } else if (c == '\\' && i + 1 < text.size()) {
            const char x = text[++i];
            switch (x) {
                case 'E': case 'e': out += '\x1b'; break;
                case 'n': case 'l': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 's': out += ' '; break;
                case 'a': out += '\a'; break;
                default:
                    // Reads up to three octal digits, so \033 gives 3 * 8 + 3 = 27. A zero value
                    // becomes 0x80, because a NUL would end the string in the compiled form.
                    if (x >= '0' && x <= '7') {
                        int value = 0;
                        std::size_t digits = 0;
                        while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
                            value = value * 8 + (text[i] - '0');
                            ++i;
                            ++digits;
                        }
                        // The digit loop stops one past the last digit and the for loop advances
                        // again, so step back or the next character would be lost.
                        --i;
                        out += static_cast<char>(value == 0 ? 0x80 : value);
                    } else {
                        out += x;  // \^ \\ \, \: and anything else stand for themselves
                    }
            }
        } else {
            out += c;
        }
    }
    return out;
}

// What infocmp printed, sorted by kind, with strings already decoded to raw bytes. It may hold
// user-defined names too, which check_description filters out.
struct InfocmpView {
    std::string names;
    std::set<std::string> booleans;
    std::map<std::string, std::uint32_t> numbers;
    std::map<std::string, std::string> strings;
    std::set<std::string> cancelled;
};

// Expects one capability per line, as infocmp -1 prints them. The first line that is neither empty
// nor a comment holds the terminal names, and each later one is a capability.
InfocmpView parse_infocmp(const std::string& output) {
    InfocmpView view;
    std::stringstream lines(output);
    bool have_names = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Only the final separator is removed; commas inside a string value stay for the decoder.
        if (line.back() == ',') line.pop_back();
        if (!have_names) {
            view.names = line;
            have_names = true;
            continue;
        }
        const std::string entry = line.substr(line.find_first_not_of(" \t"));
        // The first of these marks decides the kind: none is a boolean, # a number, = a string and
        // @ a cancelled name. A # or @ inside a string value does no harm, since the = comes
        // before it.
        const auto mark = entry.find_first_of("#=@");
        const std::string name = entry.substr(0, mark);
        if (mark == std::string::npos) {
            view.booleans.insert(name);
        } else if (entry[mark] == '@') {
            view.cancelled.insert(name);
        } else if (entry[mark] == '#') {
            // Base 0 lets the prefix choose the radix, so both 80 and 0x1000000 are read
            // correctly.
            view.numbers[name] = static_cast<std::uint32_t>(std::stoul(entry.substr(mark + 1), nullptr, 0));
        } else {
            view.strings[name] = decode_source_string(std::string_view(entry).substr(mark + 1));
        }
    }
    return view;
}

// Makes raw bytes readable in failure messages, so an escape byte shows as \033. The backslash is
// escaped too, which keeps a literal one distinct from an escape.
std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        }
    }
    return out;
}

// infocmp prints the pairs of acsc sorted; the set of pairs is what counts.
bool same_acsc(const std::string& a, const std::string& b) {
    auto pairs = [](const std::string& text) {
        std::vector<std::string> out;
        // Splits "aaffgg" into "aa", "ff" and "gg". Repeated pairs stay in the list and count, and
        // an odd last character forms an entry of its own.
        for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(text.substr(i, 2));
        std::sort(out.begin(), out.end());
        return out;
    };
    return pairs(a) == pairs(b);
}

// The path is what our reader opens, while root and name lead infocmp and tput to the same entry
// through TERMINFO and the terminal name.
struct DescriptionFile {
    std::string root;  // the directory tree it came from
    std::string name;
    std::string path;
};

// Every description file of the trees, each file once however many names link to it.
std::vector<DescriptionFile> installed_descriptions(const std::vector<std::string>& roots) {
    std::vector<DescriptionFile> files;
    // Device and inode identify a file whatever it is called. For a file reachable from several
    // trees, the first root in the list supplies the name and root that are kept.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<fs::path> entries;
        for (const auto& sub : fs::directory_iterator(root, ec)) {
            if (!sub.is_directory(ec) || sub.is_symlink(ec)) continue;  // README and the like are not descriptions
            for (const auto& file : fs::directory_iterator(sub.path(), ec)) entries.push_back(file.path());
        }
        // Directory order is unspecified. Sorting makes the choice among several names for one
        // file the same on every run.
        std::sort(entries.begin(), entries.end());
        for (const auto& path : entries) {
            struct stat info {};
            // stat follows symbolic links, so a linked alias resolves to its target's inode and is
            // caught as a duplicate below.
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (!seen.emplace(info.st_dev, info.st_ino).second) continue;
            files.push_back({root, path.filename().string(), path.string()});
        }
    }
    return files;
}

// Holds the same arguments twice: as text in line for tput, and as values in parameters for our
// expander.
struct TputCommand {
    std::string line;       // as tput -S reads it
    std::string capability;
    std::vector<Parameter> parameters;
};

// Lists only capabilities the description has, so callers may dereference d.string() for each
// command returned.
std::vector<TputCommand> tput_commands(const TerminalDescription& d) {
    std::vector<TputCommand> commands;
    auto add = [&](const std::string& cap, std::vector<std::int32_t> params) {
        const std::string* value = d.string(cap);
        if (value == nullptr) return;
        // tput takes as many arguments as the string uses and reads any more
        // as further capability names, so pass no more than that.
        std::size_t used = 0;
        // Finds the highest parameter number the string mentions: \E[%i%p1%d;%p2%dr gives 2. A
        // string without %p gives 0, and then all its arguments are dropped.
        for (auto at = value->find("%p"); at != std::string::npos; at = value->find("%p", at + 2)) {
            if (at + 2 < value->size() && (*value)[at + 2] >= '1' && (*value)[at + 2] <= '9') {
                used = std::max<std::size_t>(used, static_cast<std::size_t>((*value)[at + 2] - '0'));
            }
        }
        if (params.size() > used) params.resize(used);
        TputCommand command{cap, cap, {}};
        for (auto p : params) {
            command.line += " " + std::to_string(p);
            command.parameters.emplace_back(p);
        }
        commands.push_back(std::move(command));
    };
    // Sixteen colours reach both branches of strings that treat values below 8 differently, as the
    // setaf of the wide description below does.
    for (std::int32_t c = 0; c < 16; ++c) add("setaf", {c});
    for (std::int32_t c : {0, 1, 7, 9, 15}) add("setab", {c});
    add("sgr0", {});
    add("op", {});
    // Strings that often carry delays ("$<2>", "$<200/>", "$<1*>").
    for (const char* cap : {"bold", "rev", "smso", "el", "flash"}) add(cap, {});
    add("cup", {5, 10});
    add("cup", {23, 79});
    add("csr", {2, 20});
    // Together the three calls cover all attributes off and then each of the nine switched on
    // once, apart from the seventh, which stays 0.
    add("sgr", {0, 0, 0, 0, 0, 0, 0, 0, 0});
    add("sgr", {1, 0, 1, 0, 1, 0, 0, 0, 0});
    add("sgr", {0, 1, 0, 1, 0, 1, 0, 1, 1});
    return commands;
}

// Where tput is no oracle for the expansion:
// - tput prints a string that has no %p escape as it stands, without
//   expanding it ("%%" stays two characters, "%{0}%PA" is printed);
// - ncurses applies %i once however often it occurs, while each %i here adds
//   1 again (vt100-s has csr=\E[%i%i%p1%d;%p2%dr for its status line).
bool tput_expands_like_terminfo(const std::string& capability) {
    if (capability.find('%') != std::string::npos && capability.find("%p") == std::string::npos) return false;
    const auto first_i = capability.find("%i");
    return first_i == std::string::npos || capability.find("%i", first_i + 2) == std::string::npos;
}

// Tallies for one worker, or for the whole run once summed. parsed rises before infocmp runs and
// compared after it succeeds, so a gap between them means infocmp failed on some file.
struct Outcome {
    std::size_t parsed = 0;
    std::size_t compared = 0;
    std::size_t tput_commands = 0;
    std::size_t tput_skipped = 0;
    std::vector<std::string> failures;
};

// A file that does not parse, or that infocmp rejects, ends the check at once. Later mismatches
// are collected, so one run reports every difference it meets.
void check_description(const DescriptionFile& file, const std::string& infocmp, const std::string& tput,
                       Outcome& outcome) {
    auto fail = [&](const std::string& what) { outcome.failures.push_back(file.path + ": " + what); };
    auto parsed = read_description_file(file.path);
    if (!parsed) return fail("does not parse: " + parsed.error().message);
    ++outcome.parsed;
    const TerminalDescription& d = parsed.value();
    // TERMINFO points both tools at the tree this file came from; otherwise an entry of the same
    // name in another tree could be compared instead.
    const std::vector<std::string> env = {"TERMINFO=" + file.root, "PATH=/usr/bin:/bin"};

    // -1 gives the one-per-line layout parse_infocmp relies on, and -x adds user-defined
    // capabilities.
    const auto infocmp_run = run_program(infocmp, {"-1", "-x", file.name}, env, "");
    if (infocmp_run.status != 0) return fail("infocmp failed");
    const InfocmpView view = parse_infocmp(infocmp_run.out);
    ++outcome.compared;

    std::string names;
    for (const auto& n : d.names) names += (names.empty() ? "" : "|") + n;
    if (names != view.names) fail("names " + names + " vs " + view.names);
    // Only infocmp's side is filtered by the standard tables, so a nonstandard name in our result
    // shows up as a difference.
    auto standard = [](std::span<const std::string_view> table, const std::string& name) {
        return std::find(table.begin(), table.end(), name) != table.end();
    };
    std::set<std::string> booleans;
    for (const auto& b : view.booleans) {
        if (standard(boolean_capability_names(), b)) booleans.insert(b);
    }
    if (booleans != std::set<std::string>(d.booleans.begin(), d.booleans.end())) fail("booleans differ");
    // A cancelled capability ("name@") is stored as -2: a boolean byte that is
    // not 1, the number 0xFFFE (16-bit) or 0xFFFFFFFE (32-bit), and the string
    // offset that stands for an empty string.
    std::map<std::string, std::uint32_t> numbers;
    std::map<std::string, std::string> strings;
    // The width is inferred from the values, as a 16-bit file cannot yield one above 0xFFFF. A
    // cancelled number in a 32-bit file, 0xFFFFFFFE, is itself enough to show it.
    const bool wide = std::any_of(d.numbers.begin(), d.numbers.end(), [](const auto& n) { return n.second > 0xFFFF; });
    // infocmp prints a cancelled name without its type, so the tables decide whether a number or a
    // string is expected. A cancelled boolean adds nothing and must be absent from ours.
    for (const auto& name : view.cancelled) {
        if (standard(number_capability_names(), name)) numbers[name] = wide ? 0xFFFFFFFEu : 0xFFFEu;
        if (standard(string_capability_names(), name)) strings[name] = "";
    }
    for (const auto& [k, v] : view.numbers) {
        if (standard(number_capability_names(), k)) numbers[k] = v;
    }
    if (numbers != std::map<std::string, std::uint32_t>(d.numbers.begin(), d.numbers.end())) fail("numbers differ");
    for (const auto& [k, v] : view.strings) {
        if (standard(string_capability_names(), k)) strings[k] = v;
    }
    // Strings are checked in both directions, one at a time, so each message names the capability.
    // acsc alone may differ in the order of its pairs.
    for (const auto& [k, v] : d.strings) {
        auto it = strings.find(k);
        if (it == strings.end()) fail("string " + k + " only here");
        else if (it->second != v && !(k == "acsc" && same_acsc(it->second, v)))
            fail("string " + k + ": " + printable(v) + " vs " + printable(it->second));
    }
    for (const auto& [k, v] : strings) {
        if (!d.string(k)) fail("string " + k + " missing");
    }

    // tput refuses a generic description ("gn", such as ibm327x) as an unknown terminal.
    if (d.has_boolean("gn")) return;
    const auto commands = tput_commands(d);
    if (commands.empty()) return;
    // script, expected, expansions and compared grow in step. One tput process can then answer for
    // the whole description, and index i still identifies a single command afterwards.
    std::string script, expected;
    std::vector<std::string> expansions;
    std::vector<TputCommand> compared;
    for (const auto& command : commands) {
        if (!tput_expands_like_terminfo(*d.string(command.capability))) {
            ++outcome.tput_skipped;
            continue;
        }
        script += command.line + "\n";
        // The bytes the backend sends, as they are: tput drops delays itself.
        StaticVariables statics;
        auto out = expand_for_terminal(*d.string(command.capability), command.parameters, statics);
        // A failed expansion is entered as its error text, so it surfaces as a mismatch and the
        // remaining commands are still checked.
        expansions.push_back(out ? out.value() : "<error: " + out.error().message + ">");
        expected += expansions.back();
        compared.push_back(command);
    }
    if (compared.empty()) return;
    outcome.tput_commands += compared.size();
    const std::string name_arg = "-T" + file.name;
    const auto batch = run_program(tput, {name_arg, "-S"}, env, script);
    if (batch.out == expected) return;
    // Find the commands that differ, one tput run each.
    for (std::size_t i = 0; i < compared.size(); ++i) {
        std::vector<std::string> args = {name_arg, compared[i].capability};
        // tput_commands stores only 32-bit integers, so this access cannot meet another
        // alternative.
        for (const auto& p : compared[i].parameters) args.push_back(std::to_string(std::get<std::int32_t>(p)));
        const auto single = run_program(tput, args, env, "");
        if (single.out != expansions[i]) {
            fail("tput " + compared[i].line + ": ours " + printable(expansions[i]) + " vs tput " + printable(single.out) +
                 " from " + printable(*d.string(compared[i].capability)));
        }
    }
    // This point is reached only after the batch differed, so the file is marked as failed even if
    // every single run agreed.
    if (batch.out.size() != expected.size() || batch.out != expected) fail("tput -S output differs as a whole");
}

TEST(TerminfoOracle, EveryInstalledDescriptionAgreesWithInfocmpAndTput) {
    const auto infocmp = find_program("infocmp");
    const auto tput = find_program("tput");
    if (!infocmp || !tput) GTEST_SKIP() << "infocmp and tput (ncurses-bin) are needed for this check";
    const auto files = installed_descriptions({"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"});
    if (files.empty()) GTEST_SKIP() << "no compiled terminal descriptions installed";

    const auto started = std::chrono::steady_clock::now();
    // At most two workers. hardware_concurrency may return 0 when the count is unknown, and the
    // outer max then still gives one.
    const unsigned workers = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    // Sized before any thread starts and not resized later, so each worker can write to its own
    // element without a lock.
    std::vector<Outcome> outcomes(workers);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        // w is captured by value because the loop changes it while threads run. Everything else is
        // captured by reference and lives until the joins.
        threads.emplace_back([&, w] {
            // Workers step through the list in strides: with two, one takes files 0, 2, 4 and the
            // other 1, 3, 5. No file is checked twice, but the reader and expander do run
            // concurrently.
            for (std::size_t i = w; i < files.size(); i += workers) check_description(files[i], *infocmp, *tput, outcomes[w]);
        });
    }
    // The outcomes may be read only after every worker has finished.
    for (auto& t : threads) t.join();

    Outcome total;
    for (auto& o : outcomes) {
        total.parsed += o.parsed;
        total.compared += o.compared;
        total.tput_commands += o.tput_commands;
        total.tput_skipped += o.tput_skipped;
        total.failures.insert(total.failures.end(), o.failures.begin(), o.failures.end());
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << files.size() << " description files, " << total.parsed << " parsed, " << total.compared
              << " compared with infocmp, " << total.tput_commands << " expansions compared with tput ("
              << total.tput_skipped << " left out where tput does not expand like terminfo), in " << seconds
              << " s\n";
    EXPECT_EQ(total.parsed, files.size());
    EXPECT_EQ(total.compared, files.size());
    // Sorting makes the report independent of how files were shared out. At most 100 failures are
    // printed, and the last check gives the full count.
    std::sort(total.failures.begin(), total.failures.end());
    for (std::size_t i = 0; i < total.failures.size() && i < 100; ++i) ADD_FAILURE() << total.failures[i];
    EXPECT_TRUE(total.failures.empty()) << total.failures.size() << " disagreements";
}

// The installed descriptions all use 16-bit numbers; tic writes the 32-bit
// form when a number does not fit, so one is compiled here and checked the same way.
TEST(TerminfoOracle, DescriptionWithThirtyTwoBitNumbersAgreesWithInfocmpAndTput) {
    const auto infocmp = find_program("infocmp");
    const auto tput = find_program("tput");
    const auto tic = find_program("tic");
    if (!infocmp || !tput || !tic) GTEST_SKIP() << "tic, infocmp and tput (ncurses-bin) are needed for this check";
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/vell-terminfo-wide-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string source = dir + "/wide.src";
    {
        std::ofstream out(source);
        // setaf has two forms to exercise: colour 5 gives \E[35m, while 9 takes the other branch
        // and splits into red 0, green 0 and blue 9, giving \E[38:2::0:0:9m.
        out << "wide-numbers|direct colour with 32-bit numbers,\n"
               "\tam, xenl, colors#0x1000000, pairs#0x10000, cols#80, lines#24,\n"
               "\tsetaf=\\E[%?%p1%{8}%<%t3%p1%d%e38:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%d%;m,\n"
               "\tsetab=\\E[48;5;%p1%dm, sgr0=\\E(B\\E[m, op=\\E[39;49m,\n"
               "\tcup=\\E[%i%p1%d;%p2%dH, csr=\\E[%i%p1%d;%p2%dr,\n";
    }
    const auto compiled = run_program(*tic, {"-o", dir, source}, {"PATH=/usr/bin:/bin"}, "");
    ASSERT_EQ(compiled.status, 0) << "tic failed";
    // tic files an entry in a subdirectory named after the first letter of its name, here w.
    const std::string path = dir + "/w/wide-numbers";
    std::ifstream file(path, std::ios::binary);
    char magic[2] = {};
    file.read(magic, 2);
    // The magic is stored low byte first: 0x1E and 0x02 give 0x21E, which is 01036 in octal.
    // Asserting it proves that tic wrote the 32-bit form; a file too short to read leaves zeros
    // and fails.
    ASSERT_EQ(static_cast<unsigned char>(magic[0]) | (static_cast<unsigned char>(magic[1]) << 8), 01036);

    Outcome outcome;
    check_description({dir, "wide-numbers", path}, *infocmp, *tput, outcome);
    // The outcome already holds all results, so the directory can go before they are examined.
    fs::remove_all(dir);
    EXPECT_EQ(outcome.parsed, 1u);
    EXPECT_EQ(outcome.compared, 1u);
    // The source above yields 26 commands: 16 setaf, 5 setab, 2 cup, and one each of sgr0, op and
    // csr. The bound guards against a run that compares almost nothing.
    EXPECT_GT(outcome.tput_commands, 20u);
    for (const auto& failure : outcome.failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace runner::terminal
