#include "tool/perch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/fault.hpp"

namespace vell {
namespace {

using json = nlohmann::json;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The session id recorded in a perch's info.json, if it has a readable one.
std::optional<std::string> perch_session(const fs::path& perch) {
    auto text = read_small_file(perch / "info.json");
    if (!text) return std::nullopt;
    json info = json::parse(*text, nullptr, false);
    if (!info.is_object()) return std::nullopt;
    auto it = info.find("session_id");
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json read_cache(const fs::path& cache_path) {
    auto text = read_small_file(cache_path);
    if (!text) return json::object();
    json cache = json::parse(*text, nullptr, false);
    if (!cache.is_object()) return json::object();
    return cache;
}

bool write_file_atomically(const fs::path& target, const std::string& content) {
    std::random_device rd;
    fs::path tmp = target;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string_view rest = content;
    bool ok = true;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { ok = false; break; }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

void update_cache(const fs::path& vellery, const std::string& session_id, const std::string& agent) {
    if (fault("cache-not-written")) return;
    const fs::path cache_path = vellery / ".session-cache";
    json cache = read_cache(cache_path);
    // Forget sessions whose perch is gone, so the cache cannot grow forever.
    for (auto it = cache.begin(); it != cache.end();) {
        std::error_code ec;
        bool keep = it.value().is_string() && !invalid_agent_id(it.value().get<std::string>()) &&
                    fs::is_directory(vellery / it.value().get<std::string>(), ec);
        it = keep ? std::next(it) : cache.erase(it);
    }
    if (cache.contains(session_id) && cache[session_id] == agent) return;
    cache[session_id] = agent;
    if (fault("cache-without-session")) cache = json{{"session", agent}};
    if (fault("cache-without-agent")) cache = json{{session_id, "agent"}};
    write_file_atomically(cache_path, cache.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace

std::optional<fs::path> zup_home() {
    if (const char* z = env("ZUP_HOME")) return fs::path(z);
    if (const char* h = env("HOME")) return fs::path(h) / ".zup";
    return std::nullopt;
}

std::optional<std::string> invalid_agent_id(std::string_view id) {
    if (id.empty()) return "it is empty";
    if (id == "." || id == "..") return "it names a directory, not an agent";
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos)
        return "it contains a path separator";
    if (id.find('\0') != std::string_view::npos) return "it contains a NUL byte";
    return std::nullopt;
}

std::string quote_text(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
        data.emplace();
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || data->size() + static_cast<std::size_t>(n) > limit) {
                data.reset();
                break;
            }
            if (n == 0) break;
            data->append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return data;
}

bool touch(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A marker that is there but cannot be opened for writing (read-only,
        // a FIFO without a reader) is there all the same; a link is not.
        const int open_errno = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return true;
        errno = open_errno;
        return false;
    }
    return ::close(fd) == 0;
}

std::optional<std::string> find_agent_for_session(const fs::path& vellery, const std::string& session_id,
                                                  std::string& error) {
    json cache = read_cache(vellery / ".session-cache");
    if (auto it = cache.find(session_id); it != cache.end() && it->is_string()) {
        std::string agent = it->get<std::string>();
        if (!invalid_agent_id(agent) && perch_session(vellery / agent) == session_id) {
            update_cache(vellery, session_id, agent);
            return agent;
        }
    }

    std::error_code ec;
    fs::directory_iterator dir(vellery, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) error = "cannot list " + vellery.string() + ": " + ec.message();
        return std::nullopt;
    }
    std::vector<std::string> matches;
    for (const auto& entry : dir) {
        std::string name = entry.path().filename().string();
        if (invalid_agent_id(name) || !entry.is_directory(ec)) continue;
        if (perch_session(entry.path()) == session_id) matches.push_back(name);
    }
    if (matches.empty()) return std::nullopt;
    // Directory order is arbitrary; pick the same perch every time.
    std::sort(matches.begin(), matches.end());
    update_cache(vellery, session_id, matches.front());
    return matches.front();
}

}  // namespace vell
