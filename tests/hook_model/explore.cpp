#include "tests/hook_model/explore.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/process.hpp"
#include "tests/hook_model/command.hpp"
#include "tests/hook_model/hold.hpp"
#include "tests/hook_model/regression_files.hpp"
#include "tests/hook_model/run.hpp"
#include "tests/hook_model/shrink.hpp"
#include "tests/support/suite_program.hpp"
#include "tests/support/tool_kill.hpp"

namespace hook_model {
namespace {

std::optional<std::uint64_t> number_setting(const char* name) {
    const auto text = runner::platform::environment_variable(name);
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size())
        runner::fail_setup(std::string("invalid ") + name, "\"" + *text + "\" is not a whole number");
    return value;
}

// One fresh seed per process, so that the cases of one run share it.
std::uint64_t fresh_seed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        std::uint64_t s = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        s ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        s ^= runner::platform::current_process_id() << 17;
        return s;
    }();
    return seed;
}

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string violations_text(const Failure& failure) {
    std::string out;
    for (const Violation& v : failure.violations) out += "[" + v.rule + "] " + v.message + "\n";
    return out;
}

// The settings of this run that shape what the tool does, as the words a
// replay line starts with: the failpoint and the sound choice switched on
// (so that a replay tests the same build the same way).
std::string tool_settings() {
    std::string out;
    for (const char* name : {"VELL_FAULT", "VELL_CHOICE"}) {
        const auto value = runner::platform::environment_variable(name);
        if (value && !value->empty()) out += vell_testing::shell_word(std::string(name) + "=" + *value) + " ";
    }
    return out;
}

// The program that runs, as a replay line names it.
std::string this_program() { return vell_testing::shell_word(vell_testing::suite_program("hook_model")); }

bool has_group(const Sequence& sequence) {
    for (const Step& s : sequence)
        if (s.is("group")) return true;
    return false;
}

}  // namespace

ModelSettings model_settings() {
    ModelSettings settings;
    const auto seed = number_setting("VELL_TEST_MODEL_SEED");
    settings.seed = seed ? *seed : fresh_seed();
    settings.sequences = number_setting("VELL_TEST_MODEL_SEQUENCES").value_or(kDefaultSequences);
    settings.index = number_setting("VELL_TEST_MODEL_INDEX");
    const auto controls = runner::platform::environment_variable("VELL_TEST_MODEL_CONTROLS");
    if (controls && !controls->empty() && *controls != "0" && *controls != "1")
        runner::fail_setup("invalid VELL_TEST_MODEL_CONTROLS", "\"" + *controls + "\" is neither 0 nor 1");
    settings.generate.control_characters = !controls || *controls != "0";
    const auto groups = runner::platform::environment_variable("VELL_TEST_MODEL_GROUPS");
    if (groups && !groups->empty() && *groups != "0" && *groups != "1")
        runner::fail_setup("invalid VELL_TEST_MODEL_GROUPS", "\"" + *groups + "\" is neither 0 nor 1");
    settings.generate.groups = !groups || *groups != "0";
    if (const auto held = number_setting("VELL_TEST_MODEL_HELD")) {
        if (*held > 100) runner::fail_setup("invalid VELL_TEST_MODEL_HELD", std::to_string(*held) + " is more than 100");
        settings.generate.held_percent = static_cast<unsigned>(*held);
    }
    const auto kill_every = runner::platform::environment_variable("VELL_TEST_MODEL_KILL_EVERY");
    if (kill_every && !kill_every->empty() && *kill_every != "0" && *kill_every != "1")
        runner::fail_setup("invalid VELL_TEST_MODEL_KILL_EVERY", "\"" + *kill_every + "\" is neither 0 nor 1");
    settings.kill_every = kill_every && *kill_every == "1";
    if (const auto steps = runner::platform::environment_variable("VELL_TEST_MODEL_FAULT_STEPS"))
        settings.fault_steps = *steps;
    const auto shrink_setting = runner::platform::environment_variable("VELL_TEST_MODEL_SHRINK");
    if (shrink_setting && !shrink_setting->empty() && *shrink_setting != "0" && *shrink_setting != "1")
        runner::fail_setup("invalid VELL_TEST_MODEL_SHRINK", "\"" + *shrink_setting + "\" is neither 0 nor 1");
    settings.shrink = !shrink_setting || *shrink_setting != "0";
    return settings;
}

std::size_t regression_count() { return std::size(kRegressionFiles) - 1; }

RegressionFile regression_file(std::size_t i) {
    return {kRegressionFiles[i].name,
            std::string_view(reinterpret_cast<const char*>(kRegressionFiles[i].bytes), kRegressionFiles[i].size)};
}

std::int64_t next_kill(std::int64_t k, bool at_call) { return at_call ? k + 1 : k + std::max<std::int64_t>(1, k / 4); }

KillSweep sweep_kills(const Sequence& sequence, const std::string& rule, std::size_t most_runs) {
    KillSweep out;
    if (sequence.size() > kSweptSteps) return out;
    const bool at_call = vell_testing::kill_mode() == vell_testing::KillMode::at_call;
    for (std::size_t i = 0; i < sequence.size() && out.runs < most_runs; ++i) {
        if (sequence[i].command == nullptr || !sequence[i].command->kills()) continue;
        std::vector<std::int64_t>& tried = out.tried.emplace_back(i, std::vector<std::int64_t>{}).second;
        for (std::int64_t k = 1; k <= (at_call ? kMostK : kLatestMoment) && out.runs < most_runs;
             k = next_kill(k, at_call)) {
            Sequence variant = sequence;
            variant[i].ttl = k;
            tried.push_back(k);
            ++out.runs;
            Outcome o = run_sequence(variant);
            if (o.failure) {
                const auto& broken = o.failure->violations;
                const auto same = std::find_if(broken.begin(), broken.end(),
                                               [&](const Violation& v) { return rule.empty() || v.rule == rule; });
                if (same != broken.end()) {
                    out.rule = same->rule;
                    out.failing = std::move(variant);
                    out.outcome = std::move(o);
                    return out;
                }
                if (o.failure->step < i) break;  // it fails another way before the kill, whatever its k
                continue;
            }
            // Its run ended before its k-th call (or moment): no later k kills it.
            if (i >= o.killed.size() || !o.killed[i]) break;
        }
    }
    return out;
}

std::string kill_mode_report(bool kill_every) {
    const vell_testing::KillMode mode = vell_testing::kill_mode();
    std::string out = "kills " + vell_testing::kill_mode_text(mode);
    if (!kill_every) return out + ", k drawn at random";
    if (mode == vell_testing::KillMode::at_call)
        return out + ", every k in turn (VELL_TEST_MODEL_KILL_EVERY=1) for sequences of at most " +
               std::to_string(kSweptSteps) + " steps";
    return out + ": VELL_TEST_MODEL_KILL_EVERY=1 asks for every call in turn, which this machine cannot kill at; "
                 "it tries a series of moments instead, 1, 2, 3 ... 8 ms after the run's start and then each a "
                 "quarter later than the one before, until the run ends first (" +
           std::to_string(kLatestMoment) + " ms at most)";
}

void judge_sequence(const Sequence& sequence, const std::string& given_origin, const std::string& replay,
                    bool shrink_it, Judged* passed, bool kill_every) {
    Outcome first = run_sequence(sequence);
    const Sequence* source = &sequence;
    std::string origin = given_origin;
    KillSweep sweep;
    if (!first.failure && kill_every) {
        sweep = sweep_kills(sequence);
        if (passed) {
            passed->swept_kills += sweep.tried.size();
            passed->swept_runs += sweep.runs;
        }
        if (sweep.failing) {
            first = std::move(*sweep.outcome);
            source = &*sweep.failing;
            const Step& killed = (*source)[sweep.tried.back().first];
            const bool at_call = vell_testing::kill_mode() == vell_testing::KillMode::at_call;
            origin += " with step " + std::to_string(sweep.tried.back().first + 1) + " killed " +
                      (at_call ? "at its call " + std::to_string(killed.ttl) + " of " + killed.word
                               : std::to_string(killed.ttl) + " ms after its start") +
                      " (every k in turn)";
        }
    }
    if (!first.failure) {
        if (passed) {
            passed->steps += first.steps;
            passed->runs += first.runs;
        }
        return;
    }
    const std::string rule = first.failure->violations.front().rule;
    const std::size_t failed_at = first.failure->step;
    Sequence failing(source->begin(), source->begin() + static_cast<std::ptrdiff_t>(failed_at + 1));
    std::size_t attempts = 0;
    if (shrink_it) {
        const auto breaks_the_rule = [&](const Sequence& candidate) {
            const Outcome o = run_sequence(candidate);
            ++attempts;
            if (!o.failure) return false;
            for (const Violation& v : o.failure->violations)
                if (v.rule == rule) return true;
            return false;
        };
        // A candidate fails the same way when it breaks the same rule; one
        // with runs at once must break it three times in three, so that
        // what the shrinker keeps fails every time it is run, not now and
        // then (a hold it took away comes back). With every k in turn, a
        // candidate with fewer steps that passes as it stands is swept (the
        // steps before a kill move the call it meets; a simpler text does
        // not), and the variant that failed takes its place.
        std::size_t best_steps = failing.size();
        const auto fails = [&](Sequence& candidate) {
            const int tries = has_group(candidate) ? 3 : 1;
            bool all = true;
            for (int t = 0; t < tries && all; ++t) all = breaks_the_rule(candidate);
            if (all) {
                best_steps = candidate.size();
                return true;
            }
            if (!kill_every || has_group(candidate) || candidate.size() >= best_steps) return false;
            KillSweep swept = sweep_kills(candidate, rule, 3 * static_cast<std::size_t>(kMostK));
            attempts += swept.runs;
            if (!swept.failing) return false;
            candidate = std::move(*swept.failing);
            best_steps = candidate.size();
            return true;
        };
        // A group whose failure comes and goes is pinned: the first of its
        // held forms that fails every time takes its place.
        std::string why;
        const bool can_hold = !hold_words(start_hold(1), why).empty();
        const auto pinned = [&](Sequence& candidate) {
            if (!can_hold) return false;
            for (std::size_t i = candidate.size(); i-- > 0;) {
                if (!candidate[i].is("group")) continue;
                for (std::vector<Step>& form : held_forms(candidate[i].group)) {
                    Sequence held = candidate;
                    held[i].group = std::move(form);
                    if (fails(held)) {
                        candidate = std::move(held);
                        return true;
                    }
                }
            }
            return false;
        };
        if (!has_group(failing) || fails(failing) || pinned(failing)) {
            failing = shrink(std::move(failing), fails).sequence;
        } else {
            // None pins it as it stands: shrunk first by what fails once in
            // three, then pinned in its smaller form and shrunk again.
            const auto fails_now_and_then = [&](const Sequence& candidate) {
                for (int t = 0; t < 3; ++t)
                    if (breaks_the_rule(candidate)) return true;
                return false;
            };
            failing = shrink(std::move(failing), fails_now_and_then).sequence;
            if (pinned(failing)) failing = shrink(std::move(failing), fails).sequence;
        }
    }

    // Once more, its failure raised through the home, which prints the
    // transcripts of the runs and writes their repro script; the report
    // follows them, and the case ends with one line naming the rule.
    struct Found {
        Failure failure;
    };
    RunOptions show;
    show.show = true;
    show.on_failure = [](const Failure& failure) { throw Found{failure}; };
    std::optional<Failure> found;
    try {
        run_sequence(failing, show);
    } catch (const Found& f) {
        found = f.failure;
    }
    if (!found) {
        // The shrunk sequence passed this time: the failure depends on timing.
        runner::print(origin + " failed once and then passed when run again (the failure depends on timing); as it failed:\n" +
                      numbered_text(Sequence(source->begin(), source->begin() + static_cast<std::ptrdiff_t>(failed_at + 1))) +
                      violations_text(*first.failure) + "replay: " + replay + "\n");
        runner::fail(origin + " breaks the rule " + rule + " now and then; the sequence and the replay are above");
    }
    std::string text = "\n" + origin +
                       (shrink_it ? " (shrunk from " + std::to_string(sequence.size()) + " steps to " +
                                        std::to_string(failing.size()) + " in " + std::to_string(attempts) +
                                        " runs of candidates)"
                                  : "") +
                       ":\n" + numbered_text(failing) + violations_text(*found);
    text += "replay: " + replay + "\n";
    // The shrunk sequence as a regression file holds it, to keep.
    text += "to keep it as a regression sequence, put these lines in tests/hook_model/regressions/NAME.seq:\n";
    text += "# " + origin + "\n# [" + found->violations.front().rule + "] step " + std::to_string(found->step + 1) +
            "\n" + sequence_text(failing);
    runner::print(text);
    // The case's message names the rule and the step; what the tool did is
    // in the report above, and the message stays the same however the
    // outputs differ from run to run.
    runner::fail(origin + " breaks the rule " + found->violations.front().rule + " at step " +
                 std::to_string(found->step + 1) + " of " + std::to_string(failing.size()) +
                 (shrink_it ? " (shrunk)" : "") + "; the steps, what the model expected and what the tool did are above");
}

std::string replay_line(const ModelSettings& settings, std::uint64_t index, std::string_view case_name) {
    std::string replay = tool_settings() + "VELL_TEST_MODEL_SEED=" + hex(settings.seed) + " VELL_TEST_MODEL_INDEX=" +
                         std::to_string(index);
    if (!settings.generate.control_characters) replay += " VELL_TEST_MODEL_CONTROLS=0";
    if (!settings.generate.groups) replay += " VELL_TEST_MODEL_GROUPS=0";
    if (settings.generate.held_percent != GenerateOptions{}.held_percent)
        replay += " VELL_TEST_MODEL_HELD=" + std::to_string(settings.generate.held_percent);
    if (!settings.fault_steps.empty())
        replay += " " + vell_testing::shell_word("VELL_TEST_MODEL_FAULT_STEPS=" + settings.fault_steps);
    if (settings.kill_every) replay += " VELL_TEST_MODEL_KILL_EVERY=1";
    return replay + " " + this_program() + " --exact " + std::string(case_name);
}

std::vector<std::uint64_t> sequence_indices(std::size_t part, std::size_t parts, const ModelSettings& settings) {
    // VELL_TEST_MODEL_INDEX runs in every case, so that the case a replay
    // line names runs it, and no case passes having run nothing.
    if (settings.index) return {*settings.index};
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = part; i < settings.sequences; i += parts) out.push_back(i);
    return out;
}

void run_generated(std::size_t part, std::size_t parts, std::string_view case_name) {
    const ModelSettings settings = model_settings();
    const auto start = std::chrono::steady_clock::now();
    Judged total;
    std::uint64_t sequences = 0;
    for (const std::uint64_t i : sequence_indices(part, parts, settings)) {
        const Sequence sequence = generate_sequence(settings.seed, i, settings.generate);
        const std::string replay = replay_line(settings, i, case_name);
        judge_sequence(sequence, "generated sequence " + std::to_string(i) + " of seed " + hex(settings.seed), replay,
                       settings.shrink, &total, settings.kill_every);
        ++sequences;
    }
    // What the case covered, for --show-output.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", seconds);
    std::string swept;
    if (settings.kill_every)
        swept = ", " + std::to_string(total.swept_kills) + " kill step(s) swept in " +
                std::to_string(total.swept_runs) + " more runs of their sequences";
    runner::print("seed " + hex(settings.seed) + ": " + std::to_string(sequences) + " sequences, " +
                  std::to_string(total.steps) + " steps, " + std::to_string(total.runs) + " tool runs" + swept +
                  " in " + took + " s; " + kill_mode_report(settings.kill_every) + "\n");
}

void run_regressions() {
    for (std::size_t i = 0; i < regression_count(); ++i) {
        const RegressionFile file = regression_file(i);
        Sequence sequence;
        try {
            sequence = parse_sequence(file.text);
        } catch (const std::runtime_error& e) {
            runner::fail_setup("failed to read the regression sequence " + std::string(file.name), e.what());
        }
        const bool kill_every = model_settings().kill_every;
        judge_sequence(sequence, "regression sequence " + std::string(file.name),
                       tool_settings() + (kill_every ? "VELL_TEST_MODEL_KILL_EVERY=1 " : "") + this_program() +
                           " --exact model_regression_sequences",
                       false, nullptr, kill_every);
    }
}

}  // namespace hook_model
