#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/repro_script.hpp"
#include "tests/support/transcript.hpp"

namespace vell_testing {

// What became of the tool runs against one fixture home, kept by the home's
// owner (FixtureHome) for as long as the home lives: the transcript of each
// run, which a failed case shows, and what its repro script needs: the home
// as it was before the first run, what the case changed between the runs,
// and each run with what the suite saw of it. Safe from any thread; runs
// that overlap in time are recorded as having run at once.
class RunLog {
public:
    // The largest file of the home that a repro script carries.
    static constexpr std::uintmax_t kLargestFile = 4 << 20;

    // A log for the home at `home`, found by the runs and spool seedings made
    // below that path for as long as it lives.
    static std::shared_ptr<RunLog> open(std::filesystem::path home, std::string case_name);
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::string& case_name() const { return case_name_; }

    // A run of the tool begins / has ended (see LoggedRun).
    std::size_t run_starting();
    void run_finished(std::size_t step, const RunRecord& record);
    // A row put into `<perch>/spool.db` by the suite's seeding.
    void row_seeded(const std::filesystem::path& perch, std::string_view from_id, std::string_view body,
                    std::int64_t created_at, std::int64_t ttl_seconds);
    // The suite's statement of what it expected of the latest run, said in
    // the repro script's output for that step; several are joined by "; ".
    void expect_of_last_run(std::string_view text);
    // Forgets the runs so far, their transcripts and steps: the next run
    // reads the home again as the repro script's starting home.
    void restart();

    // The runs' transcripts, in the order they ended, and whether any run
    // was made.
    std::string transcripts() const;
    bool any_runs() const;
    // The repro script of the runs; nothing when no run was made.
    std::optional<std::string> repro_script_text() const;

    // Stops being found by runs (the home's owner is going).
    void close();

private:
    // A directory, or a file with its content; a file larger than
    // kLargestFile (what the tool wrote is bounded) only with its size and
    // time of change.
    struct Entry {
        bool directory = false;
        std::string bytes;
        std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> large;
        bool operator==(const Entry&) const = default;
    };
    using Snapshot = std::map<std::string, Entry>;

    RunLog(std::filesystem::path home, std::string case_name);
    Snapshot read_home() const;
    std::vector<ReproMarker> markers() const;

    const std::filesystem::path home_;
    const std::string home_text_;
    const std::string case_name_;
    mutable std::mutex mutex_;
    std::string transcripts_;
    bool started_ = false;    // the starting home has been read
    std::vector<ReproEntry> start_;
    std::vector<std::string> start_notes_;
    Snapshot after_;          // the home when the last run ended
    std::vector<ReproStep> steps_;
    std::vector<ReproSpoolRow> rows_;  // seeded since the last run ended
    std::size_t in_flight_ = 0;
    int group_ = 0;           // of the runs in flight that overlap, 0 when one runs alone
    int groups_ = 0;
    std::size_t first_in_flight_ = 0;
};

// The log of the live fixture home whose root is `path` or holds it; null
// when there is none.
std::shared_ptr<RunLog> find_run_log(const std::filesystem::path& path);

// One run of the tool as its home's log sees it: made as the run starts,
// finished with the run's record as it ends. Without a log for the home the
// transcript is printed at once.
class LoggedRun {
public:
    explicit LoggedRun(const std::filesystem::path& home);
    LoggedRun(const LoggedRun&) = delete;
    LoggedRun& operator=(const LoggedRun&) = delete;
    void finish(const RunRecord& record);

private:
    std::shared_ptr<RunLog> log_;
    std::size_t step_ = 0;
};

// Where a failed case's repro script goes: VELL_TEST_REPRO_DIR when it is
// set and not empty, else a directory of this run of the suite below the
// system's temporary directory, made when the first script is written.
// Writes `text` there as `<case name>.sh` (a case's second script and later
// ones get "-2", "-3", ...) and returns its path; raises std::runtime_error
// saying why when it cannot.
std::filesystem::path write_repro_script(std::string_view case_name, const std::string& text);

}  // namespace vell_testing
