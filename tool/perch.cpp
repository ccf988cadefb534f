/*
 * Finds the agent that belongs to a session, and decides which agent ids may be turned into paths.
 * A lookup tries the .session-cache file first and checks its answer against the perch's
 * info.json; failing that, it scans the perches and records what it found. So info.json decides,
 * and the cache is a shortcut that may be missing, stale or broken. The fault() calls switch on
 * deliberately wrong behaviour by name.
 */
#include "tool/perch.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/path_text.hpp"
#include "tool/fault.hpp"
#include "tool/platform/environment.hpp"
#include "tool/platform/files.hpp"
#include "tool/platform/names.hpp"

namespace vell {
namespace {

using json = nlohmann::json;

// The session id recorded in a perch's info.json, if it has a readable one.
std::optional<std::string> perch_session(const fs::path& perch) {
    auto text = platform::read_small_file(perch / "info.json");
    if (!text) return std::nullopt;
    // The last argument turns exceptions off: broken text gives a discarded value, which is no
    // object, and so counts as no session.
    json info = json::parse(*text, nullptr, false);
    if (!info.is_object()) return std::nullopt;
    auto it = info.find("session_id");
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Faulty: two session ids taken for one when they differ only in ASCII letter case.
bool same_letters(const std::optional<std::string>& a, const std::string& b) {
    // ASCII only, whatever the locale: 'S' is 83 - 65 + 97 = 115, which is 's'.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes must be compared first, because std::equal reads as many characters from b as a
    // has.
    return a && a->size() == b.size() &&
           std::equal(a->begin(), a->end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The result is an object in every case, so callers can search and assign without checking its
// type. A broken cache counts as empty and is replaced at the next write.
json read_cache(const fs::path& cache_path) {
    auto text = platform::read_small_file(cache_path);
    if (!text) return json::object();
    json cache = json::parse(*text, nullptr, false);
    if (!cache.is_object()) return json::object();
    return cache;
}

// The content goes to a new file beside the target, which then takes the target's place, so the
// target itself is never written piece by piece.
bool write_file_atomically(const fs::path& target, const std::string& content) {
    std::random_device rd;
    fs::path tmp = target;
    // Process id and random number keep runs at the same time from sharing a temporary file.
    tmp += ".tmp." + std::to_string(platform::process_id()) + "." + std::to_string(rd());
    if (!platform::write_new_file(tmp, content)) return false;
    if (platform::replace_file(tmp, target)) return true;
    // Cleaning up must not throw; the failure to report is that of the replacement.
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
}

void update_cache(const fs::path& vellery, const std::string& session_id, const std::string& agent) {
    if (fault("cache-not-written")) return;
    const fs::path cache_path = vellery / ".session-cache";
    json cache = read_cache(cache_path);
    // Forget sessions whose perch is gone, so the cache cannot grow forever.
    for (auto it = cache.begin(); it != cache.end();) {
        std::error_code ec;
        // The id is checked before a path is made of it, so an entry such as "../vellery/a" is
        // dropped without touching the disk.
        bool keep = it.value().is_string() && !invalid_agent_id(it.value().get<std::string>()) &&
                    fs::is_directory(perch_dir(vellery, it.value().get<std::string>()), ec);
        // erase returns the next entry; advancing the erased iterator would be invalid.
        it = keep ? std::next(it) : cache.erase(it);
    }
    if (fault("cache-written-in-place")) cache.erase(session_id);  // Faulty: written again at every lookup
    // Nothing is written when the entry is right already, so entries dropped above stay in the
    // file until a later change.
    if (cache.contains(session_id) && cache[session_id] == agent) return;
    // Faulty: an agent keeps the first session it was cached with.
    if (fault("cache-keeps-first-session"))
        for (const auto& entry : cache)
            if (entry == agent) return;
    cache[session_id] = agent;
    if (fault("cache-without-session")) cache = json{{"session", agent}};
    if (fault("cache-without-agent")) cache = json{{session_id, "agent"}};
    // Bytes that are not UTF-8 are replaced here; by default dump would throw on them.
    const std::string text = cache.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (fault("cache-written-in-place")) {  // Faulty: a run killed here leaves the cache torn.
        std::ofstream out(cache_path, std::ios::binary | std::ios::trunc);
        for (std::size_t at = 0; out && at < text.size(); at += 4) out.write(text.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(4, text.size() - at))).flush();
        return;
    }
    // The result is ignored on purpose: without a cache the next lookup only has to scan again.
    write_file_atomically(cache_path, text);
}

}  // namespace

std::optional<fs::path> zup_home() {
    if (auto zup = platform::env_path("ZUP_HOME")) return zup;
    if (auto home = platform::home_directory()) return *home / ".zup";
    return std::nullopt;
}

// A returned text is the reason for a refusal, and nullopt means the id is acceptable. The first
// reason that fits wins, so ".." is reported as a directory before the platform's own rules are
// asked.
std::optional<std::string> invalid_agent_id(std::string_view id) {
    if (id.empty()) return "it is empty";
    if (id == "." || id == "..") return "it names a directory, not an agent";
    // Both separators are refused on every system, so an id does not change its meaning between
    // them.
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos)
        return "it contains a path separator";
    if (id.find('\0') != std::string_view::npos) return "it contains a NUL byte";
    return platform::reserved_name_reason(id);
}

// nullopt with error left alone means that no perch has this session. error is set only when
// vellery exists but cannot be listed.
std::optional<std::string> find_agent_for_session(const fs::path& vellery, const std::string& session_id,
                                                  std::string& error) {
    json cache = read_cache(vellery / ".session-cache");
    if (auto it = cache.find(session_id); it != cache.end() && it->is_string()) {
        std::string agent = it->get<std::string>();
        // The name is checked first, then the perch must still record this session; a stale entry
        // falls through to the scan.
        if (!invalid_agent_id(agent) &&
            (perch_session(perch_dir(vellery, agent)) == session_id || fault("cache-trusts-stale-entry"))) {
            update_cache(vellery, session_id, agent);
            return agent;
        }
    }

    std::error_code ec;
    fs::directory_iterator dir(vellery, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) error = "cannot list " + vell_common::path_to_utf8(vellery) + ": " + ec.message();
        return std::nullopt;
    }
    std::vector<std::string> matches;
    for (const auto& entry : dir) {
        // A name that is no text names no agent vell could be asked about.
        const std::optional<std::string> name = platform::entry_name_text(entry.path());
        // Passes over plain files such as .session-cache, and names that could not be used as an
        // agent id.
        if (!name || invalid_agent_id(*name) || !entry.is_directory(ec)) continue;
        if (perch_session(entry.path()) == session_id || fault("session-any-perch") ||
            (fault("session-case-insensitive") && same_letters(perch_session(entry.path()), session_id)))
            matches.push_back(*name);
    }
    if (matches.empty()) return std::nullopt;
    // Directory order is arbitrary; pick the same perch every time.
    std::sort(matches.begin(), matches.end());
    // If perches "b" and "a" both record the session, "a" is cached and returned.
    update_cache(vellery, session_id, matches.front());
    return matches.front();
}

}  // namespace vell
