/*
 * Writes the console report piece by piece. The higher-level emitters build their text and pass it
 * through emit_text or emit_coloured, which take the console lock, write to the sink, note the
 * text, flush, and call the piece hook after unlocking. An error ends an emitter early, so pieces
 * already written stay on the console.
 */
#include "runner/reporters/console_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "common/utf8.hpp"
#include "runner/capture.hpp"
#include "runner/platform/console_lock.hpp"

namespace runner::reporters {

std::string format_seconds(Duration d, int decimals) {
    char buf[64];
    // The precision comes from decimals: 125 ms with 3 gives "0.125s", and 1.5 s with 2 gives
    // "1.50s".
    std::snprintf(buf, sizeof buf, "%.*fs", decimals, std::chrono::duration<double>(d).count());
    return buf;
}

namespace {

std::atomic<PieceHook> g_piece_hook{nullptr};

// Called once the piece's own hold of the console lock has ended, so that a
// test holding the line here sees only the lock its caller holds.
IoStatus piece_written(std::string_view piece) {
    // Loaded once into a local, so the pointer tested is the pointer called even if set_piece_hook
    // swaps it meanwhile.
    if (const PieceHook hook = g_piece_hook.load(std::memory_order_relaxed)) hook(piece);
    return {};
}

}  // namespace

void set_piece_hook(PieceHook hook) { g_piece_hook.store(hook); }

// Both primitives hold the console lock while they write, so the captured
// output that a dying test thread dumps never lands inside a report line, and
// note what they wrote, so that an interrupt can end a line they left open.
IoStatus ConsoleWriter::emit_text(std::string_view text) {
    {
        std::lock_guard lock(console_mutex());
        RUNNER_TRY(sink_.write(text));
        // Noted under the same lock as the write, so no other holder of the lock can come between
        // the two.
        platform::note_stdout_written(text);
        RUNNER_TRY(sink_.flush());
    }
    return piece_written(text);
}

IoStatus ConsoleWriter::emit_coloured(std::string_view word, std::uint8_t c) {
    {
        std::lock_guard lock(console_mutex());
        if (sink_.is_terminal() && use_colour_) {
            auto set = sink_.set_foreground(c);
            if (!set) return set.error();
        }
        RUNNER_TRY(sink_.write(word));
        // Only the word is noted, not the colour changes around it.
        platform::note_stdout_written(word);
        if (sink_.is_terminal() && use_colour_) {
            auto reset = sink_.reset();
            if (!reset) return reset.error();
        }
        RUNNER_TRY(sink_.flush());
    }
    return piece_written(word);
}

IoStatus ConsoleWriter::emit_test_head(const TestDescriptor& desc) {
    return emit_text("test " + desc.name + " ... ");
}

IoStatus ConsoleWriter::emit_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    std::string text = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
    if (shuffle_seed) text += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    text += "\n";
    return emit_text(text);
}

IoStatus ConsoleWriter::emit_timeout(const TestDescriptor& desc) {
    return emit_text("test " + desc.name + " has been running for over 60 seconds\n");
}

IoStatus ConsoleWriter::emit_outcome_section(const std::vector<TestOutput>& list, std::string_view title) {
    const std::string heading = "\n" + std::string(title) + ":\n";
    RUNNER_TRY(emit_text(heading));
    // These views borrow the names from list, which outlives them, so sorting copies no strings
    // and leaves list in its own order.
    std::vector<std::string_view> names;
    std::string blocks;
    for (const auto& entry : list) {
        names.push_back(entry.desc.name);
        // The name is already in names, so a test without output gets no block but still appears
        // below.
        if (entry.captured.empty()) continue;
        blocks += "---- " + entry.desc.name + " stdout ----\n";
        // Captured output is raw bytes and may hold ill-formed UTF-8, hence the lossy decoding.
        blocks += vell_common::decode_utf8_lossy(entry.captured);
        blocks += "\n";
    }
    if (!blocks.empty()) {
        RUNNER_TRY(emit_text("\n"));
        RUNNER_TRY(emit_text(blocks));
    }
    // The heading is written twice, over the blocks and over the names; when no entry has output,
    // the two follow each other directly.
    RUNNER_TRY(emit_text(heading));
    std::sort(names.begin(), names.end());  // string_view compares byte-wise
    for (auto name : names) RUNNER_TRY(emit_text("    " + std::string(name) + "\n"));
    return {};
}

IoStatus ConsoleWriter::emit_summary(const RunTally& tally) {
    RUNNER_TRY(emit_text("\ntest result: "));
    // Time-limit failures raise failed too, so one of them is enough to turn the result to FAILED.
    if (tally.failed == 0) {
        RUNNER_TRY(emit_coloured("ok", colour::green));
    } else {
        RUNNER_TRY(emit_coloured("FAILED", colour::red));
    }
    RUNNER_TRY(emit_text(". " + std::to_string(tally.passed) + " passed; " + std::to_string(tally.failed) +
                         " failed; " + std::to_string(tally.ignored) + " ignored; " + std::to_string(tally.measured) +
                         " measured; " + std::to_string(tally.filtered_out) + " filtered out"));
    if (tally.suite_time) RUNNER_TRY(emit_text("; finished in " + format_seconds(*tally.suite_time, 2)));
    return emit_text("\n\n");
}

}  // namespace runner::reporters
