#include "tests/support/run_log.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/path_text.hpp"
#include "runner/capture.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/process.hpp"
#include "tests/support/repro_script.hpp"

namespace vell_testing {
namespace {
namespace run_log_impl {

namespace fs = std::filesystem;

// The logs of the live fixture homes. Each belongs to its home's owner; this
// list only lets a run, made with nothing but the home's path, find it.
struct LiveLogs {
    std::mutex mutex;
    std::vector<std::weak_ptr<RunLog>> logs;
};

LiveLogs& live_logs() {
    static LiveLogs* logs = new LiveLogs;  // never destroyed: cases may outlive static destruction
    return *logs;
}

// `path` relative to `root` with '/' between its components, in UTF-8.
std::string relative_text(const fs::path& path, const fs::path& root) {
    const std::u8string text = path.lexically_relative(root).generic_u8string();
    return std::string(text.begin(), text.end());
}

bool is_below(const fs::path& root, const fs::path& path) {
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    (void)p;
    return r == root.end();
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
    return data;
}

// A spool file that a row seeded between the runs changes; the script seeds
// the row instead of writing the file.
bool seeded_spool_file(const std::string& path, const std::vector<ReproSpoolRow>& rows) {
    for (const ReproSpoolRow& row : rows) {
        const std::string db = row.perch + "/spool.db";
        if (path == db || path == db + "-journal" || path == db + "-wal" || path == db + "-shm") return true;
    }
    return false;
}

// Whether a record holds the whole of standard output. A record that keeps
// only the first part of a long output says how long it was (stdout_size);
// one that keeps it whole has no such member.
template <class Record>
bool whole_stdout(const Record& record) {
    if constexpr (requires { record.stdout_size; }) return record.stdout_size == record.stdout_bytes.size();
    else return true;
}

std::string file_name_of(std::string_view case_name) {
    std::string name;
    for (const char c : case_name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        name += plain ? c : '_';
    }
    if (name.empty() || name == "main" || name == "<unnamed>") name = "repro";
    if (name.front() == '.') name.front() = '_';
    return name;
}

}  // namespace run_log_impl
}  // namespace

using namespace run_log_impl;

RunLog::RunLog(fs::path home, std::string case_name)
    : home_(std::move(home)), home_text_(vell_common::path_to_utf8(home_)), case_name_(std::move(case_name)) {}

std::shared_ptr<RunLog> RunLog::open(fs::path home, std::string case_name) {
    std::shared_ptr<RunLog> log(new RunLog(std::move(home), std::move(case_name)));
    LiveLogs& live = live_logs();
    const std::lock_guard lock(live.mutex);
    live.logs.push_back(log);
    return log;
}

RunLog::~RunLog() { close(); }

void RunLog::close() {
    LiveLogs& live = live_logs();
    const std::lock_guard lock(live.mutex);
    std::erase_if(live.logs, [this](const std::weak_ptr<RunLog>& entry) {
        const std::shared_ptr<RunLog> held = entry.lock();
        return !held || held.get() == this;
    });
}

std::shared_ptr<RunLog> find_run_log(const fs::path& path) {
    if (path.empty()) return nullptr;
    LiveLogs& live = live_logs();
    const std::lock_guard lock(live.mutex);
    for (const std::weak_ptr<RunLog>& entry : live.logs) {
        std::shared_ptr<RunLog> log = entry.lock();
        if (log && !log->home().empty() && is_below(log->home(), path)) return log;
    }
    return nullptr;
}

RunLog::Snapshot RunLog::read_home() const {
    Snapshot snapshot;
    std::error_code ec;
    fs::recursive_directory_iterator it(home_, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kind_error;
        if (entry.is_symlink(kind_error)) continue;
        if (entry.is_directory(kind_error)) {
            snapshot[relative_text(entry.path(), home_)] = Entry{true, {}, std::nullopt};
        } else if (entry.is_regular_file(kind_error)) {
            Entry file;
            std::error_code size_error;
            const std::uintmax_t size = entry.file_size(size_error);
            if (!size_error && size > kLargestFile) {
                file.large.emplace(size, entry.last_write_time(size_error));
            } else {
                file.bytes = read_bytes(entry.path());
            }
            snapshot[relative_text(entry.path(), home_)] = std::move(file);
        }
    }
    return snapshot;
}

std::vector<ReproMarker> RunLog::markers() const {
    // The perches' marker files and the session cache, present or not.
    std::vector<ReproMarker> out;
    const std::string vellery = ".zup/vellery";
    if (!after_.contains(vellery)) return out;
    for (const auto& [path, entry] : after_) {
        const bool perch = entry.directory && path.starts_with(vellery + "/") &&
                           path.find('/', vellery.size() + 1) == std::string::npos;
        if (!perch) continue;
        for (const char* marker : {"/.has-messages", "/.idle-ready"}) {
            out.push_back({path + marker, after_.contains(path + marker)});
        }
    }
    out.push_back({vellery + "/.session-cache", after_.contains(vellery + "/.session-cache")});
    return out;
}

std::size_t RunLog::run_starting() {
    const std::lock_guard lock(mutex_);
    ReproStep step;
    if (in_flight_ == 0) {
        Snapshot now = read_home();
        if (!started_) {
            started_ = true;
            start_.clear();
            start_notes_.clear();
            for (auto& [path, entry] : now) {
                if (entry.large) {
                    start_notes_.push_back(path + " (" + std::to_string(entry.large->first) +
                                           " bytes) is too large for the script and left out of the home");
                } else {
                    start_.push_back({path, entry.directory, entry.bytes});
                }
            }
            rows_.clear();  // they are in the starting home's spool
        } else {
            // What the case changed since the last run ended.
            for (const auto& [path, entry] : after_) {
                const auto it = now.find(path);
                const bool gone = it == now.end() || it->second.directory != entry.directory;
                const bool below_removed = !step.removals.empty() && path.starts_with(step.removals.back() + "/");
                if (gone && !below_removed && !seeded_spool_file(path, rows_)) step.removals.push_back(path);
            }
            for (auto& [path, entry] : now) {
                const auto it = after_.find(path);
                if ((it == after_.end() || it->second != entry) && !seeded_spool_file(path, rows_)) {
                    if (entry.large) {
                        step.notes.push_back("the case changed " + path + " (" +
                                             std::to_string(entry.large->first) +
                                             " bytes) before this run; too large for the script, it is left as it is");
                    } else {
                        step.writes.push_back({path, entry.directory, entry.bytes});
                    }
                }
            }
            step.rows = std::move(rows_);
            rows_.clear();
        }
        group_ = 0;
        first_in_flight_ = steps_.size();
    } else {
        // It overlaps the runs in flight: they all ran at once.
        if (group_ == 0) {
            group_ = ++groups_;
            for (std::size_t i = first_in_flight_; i < steps_.size(); ++i) steps_[i].group = group_;
        }
        step.group = group_;
    }
    steps_.push_back(std::move(step));
    ++in_flight_;
    return steps_.size() - 1;
}

void RunLog::run_finished(std::size_t index, const RunRecord& record) {
    const std::string text = transcript(record);
    const std::lock_guard lock(mutex_);
    transcripts_ += text;
    if (index >= steps_.size()) return;  // recorded before a restart
    ReproStep& step = steps_[index];
    step.args = record.args;
    step.wrapper = record.wrapper;
    step.env.assign(record.env.begin(), record.env.end());
    step.input = record.input;
    step.exit_code = record.exit_code;
    step.trouble = record.trouble;
    step.stdout_reader_bytes = record.stdout_reader_bytes;
    if (record.kill_after) step.kill_after_ms = record.kill_after->count();
    // Standard output is compared when the run was read to its end, or to
    // where its host went away: a run that nothing else troubled. What a kill
    // at a moment leaves of it depends on the moment, and is not compared.
    const bool troubled = !record.trouble.empty() && record.trouble != record.fault;
    if (record.outputs_read && !troubled && !record.kill_after && whole_stdout(record))
        step.stdout_bytes = record.stdout_bytes;
    if (in_flight_ > 0) --in_flight_;
    if (in_flight_ == 0) {
        after_ = read_home();
        if (step.group == 0) step.markers = markers();
    }
}

void RunLog::row_seeded(const fs::path& perch, std::string_view from_id, std::string_view body,
                        std::int64_t created_at, std::int64_t ttl_seconds) {
    const std::lock_guard lock(mutex_);
    if (!started_) return;  // the starting home's spool holds it
    rows_.push_back({relative_text(perch, home_), std::string(from_id), std::string(body), created_at, ttl_seconds});
}

void RunLog::expect_of_last_run(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (steps_.empty()) return;
    std::string& expected = steps_.back().expected;
    if (!expected.empty()) expected += "; ";
    expected += text;
}

void RunLog::restart() {
    const std::lock_guard lock(mutex_);
    transcripts_.clear();
    started_ = false;
    start_.clear();
    start_notes_.clear();
    after_.clear();
    steps_.clear();
    rows_.clear();
    in_flight_ = 0;
    group_ = 0;
    first_in_flight_ = 0;
}

std::string RunLog::transcripts() const {
    const std::lock_guard lock(mutex_);
    return transcripts_;
}

bool RunLog::any_runs() const {
    const std::lock_guard lock(mutex_);
    return !steps_.empty();
}

std::optional<std::string> RunLog::repro_script_text() const {
    const std::lock_guard lock(mutex_);
    if (steps_.empty()) return std::nullopt;
    ReproCase repro;
    repro.title = case_name_;
    repro.home = home_text_;
    repro.start = start_;
    repro.notes = start_notes_;
    repro.steps = steps_;
    return repro_script(repro);
}

LoggedRun::LoggedRun(const fs::path& home) : log_(find_run_log(home)) {
    if (!log_) return;
    try {
        step_ = log_->run_starting();
    } catch (...) {  // the run goes on without its step; its transcript is still kept
        step_ = static_cast<std::size_t>(-1);
    }
}

void LoggedRun::finish(const RunRecord& record) {
    if (log_) log_->run_finished(step_, record);
    else runner::print(transcript(record));
}

fs::path write_repro_script(std::string_view case_name, const std::string& text) {
    static std::set<fs::path>* written = new std::set<fs::path>;  // never destroyed, as the logs
    static fs::path* default_dir = new fs::path;
    // Under the lock that temporary homes are made under: once an interrupt's
    // sweep has begun, nothing more is written (the thread waits for the
    // process to end), so an interrupted run leaves no new directory behind.
    const runner::platform::live::Lock lock = runner::platform::live::hold();

    fs::path dir;
    const std::optional<std::string> setting = runner::platform::environment_variable("VELL_TEST_REPRO_DIR");
    std::error_code ec;
    if (setting && !setting->empty()) {
        dir = vell_common::path_from_utf8(*setting);
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("cannot make VELL_TEST_REPRO_DIR " + *setting + ": " + ec.message());
    } else {
        if (default_dir->empty()) {
            const fs::path base = fs::temp_directory_path(ec);
            if (ec) throw std::runtime_error("no temporary directory: " + ec.message());
            std::random_device seed;
            std::mt19937_64 engine(seed());
            const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            for (int attempt = 0; attempt < 100 && default_dir->empty(); ++attempt) {
                std::string name = "vell-repro-" + std::to_string(runner::platform::current_process_id()) + "-";
                for (int i = 0; i < 6; ++i) name += letters[engine() % letters.size()];
                if (fs::create_directory(base / name, ec)) {
                    *default_dir = base / name;
                } else if (ec) {
                    throw std::runtime_error("cannot make a directory in " + vell_common::path_to_utf8(base) + ": " +
                                             ec.message());
                }
            }
            if (default_dir->empty())
                throw std::runtime_error("no free name for a directory in " + vell_common::path_to_utf8(base));
        }
        dir = *default_dir;
        fs::create_directories(dir, ec);  // again, should it have been removed since
    }
    const std::string name = file_name_of(case_name);
    fs::path file = dir / (name + ".sh");
    for (int n = 2; written->contains(file); ++n) file = dir / (name + "-" + std::to_string(n) + ".sh");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + vell_common::path_to_utf8(file));
    }
    written->insert(file);
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    // The case's report names the script; an interrupt that comes before
    // the report is written names it instead.
    runner::platform::live::note_for_interrupt(
        lock, "repro script kept: sh " + sh_word(vell_common::path_to_utf8(file)) + " /path/to/vell\n");
    return file;
}

}  // namespace vell_testing
