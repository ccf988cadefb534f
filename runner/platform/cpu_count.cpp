/*
 * Works out how many processors the cgroup CPU quota allows from the kernel's text files.
 * cgroup_cpu_limit takes the process's cgroup path from /proc/self/cgroup, finds in mountinfo
 * where that hierarchy is mounted, and walks from the process's directory up to the mount point,
 * keeping the smallest quota. A file that cannot be opened or a value that does not parse adds no
 * limit and raises no error. The views returned by split, lines and trim point into the text they
 * were given, which must outlive them.
 */
#include "runner/platform/cpu_count.hpp"
#include "runner/platform/thread.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace runner::platform {
namespace detail {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file inserts nothing and sets failbit on `out`; the result is then an empty string,
    // not nullopt.
    out << in.rdbuf();
    return out.str();
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::vector<std::string_view> lines(std::string_view text) {
    auto parts = split(text, '\n');
    // Drops the empty piece after a final line feed, so "a\nb\n" gives two lines; blank lines
    // further up stay.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Kernel files write plain digits, never a sign.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') return std::nullopt;
    return platform::parse_unsigned_decimal(text);
}

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash without three fitting octal digits after it is copied as it stands. "\040"
        // gives 0 * 64 + 4 * 8 + 0 = 32, a blank; a first digit of at most 3 keeps the value
        // within one byte.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto a = text[i + 1], b = text[i + 2], c = text[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

struct Mount {
    std::string root;   // the directory of the hierarchy mounted
    std::string point;  // where it is mounted
};

// The first mount of `fstype` whose super options contain `option` (any
// when `option` is empty).
std::optional<Mount> find_mount(std::string_view mountinfo, std::string_view fstype, std::string_view option) {
    for (const std::string_view line : lines(mountinfo)) {
        // The number of optional fields before the dash varies, so each side is split on its own
        // and indexed from its own start.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto fields = split(line.substr(0, dash), ' ');
        const auto tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3 || tail[0] != fstype) continue;
        if (!option.empty()) {
            const auto options = split(tail[2], ',');
            // Whole options are compared, so "cpu" is found in "rw,cpu,cpuacct" but not in
            // "rw,cpuset".
            if (std::find(options.begin(), options.end(), option) == options.end()) continue;
        }
        return Mount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
    }
    return std::nullopt;
}

// The directories from the process's cgroup up to the mount point of its
// hierarchy, innermost first.
std::vector<std::string> cgroup_dirs(const Mount& mount, std::string_view cgroup_path) {
    std::string relative(cgroup_path);
    if (mount.root != "/") {
        // The prefix must end at a path component: root "/a" covers "/a" and "/a/b" but not "/ab".
        if (relative.compare(0, mount.root.size(), mount.root) == 0 &&
            (relative.size() == mount.root.size() || relative[mount.root.size()] == '/')) {
            relative.erase(0, mount.root.size());
        } else {
            relative.clear();  // not below the mounted part: only the mount point is known
        }
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    std::vector<std::string> dirs;
    // With mount point "/m", "/x/y" gives "/m/x/y", "/m/x" and "/m". The push comes before the
    // empty check so that the mount point itself is included.
    while (true) {
        dirs.push_back(mount.point + relative);
        if (relative.empty()) break;
        const std::size_t slash = relative.rfind('/');
        relative.erase(slash == std::string::npos ? 0 : slash);
    }
    return dirs;
}

// An absent value means no limit, so it gives way to a number instead of counting as zero.
std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<std::size_t> quota_to_cpus(std::uint64_t quota, std::uint64_t period) {
    if (period == 0) return std::nullopt;
    // 250000 / 100000 gives 2; 50000 / 100000 gives 0, which is raised to 1.
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, quota / period));
}

std::optional<std::size_t> parse_cpu_max(std::string_view text) {
    const auto fields = split(trim(text), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = parse_u64(fields[0]);
    const auto period = parse_u64(fields[1]);
    if (!quota || !period) return std::nullopt;
    return quota_to_cpus(*quota, *period);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::string& root) {
    const auto cgroups = read_file(root + "/proc/self/cgroup");
    const auto mountinfo = read_file(root + "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;

    std::optional<std::string> v1_path;
    std::optional<std::string> v2_path;
    for (const std::string_view line : lines(*cgroups)) {
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields, so a path may contain more of them.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        // The v2 entry reads "0::/path", with an empty controller list.
        if (line.substr(0, first) == "0" && controllers.empty()) {
            v2_path = std::string(path);
        } else {
            const auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") != names.end()) v1_path = std::string(path);
        }
    }

    std::optional<std::size_t> limit;
    // The cpu controller sits in one hierarchy only: a v1 one wins.
    if (v1_path) {
        const auto mount = find_mount(*mountinfo, "cgroup", "cpu");
        if (!mount) return std::nullopt;
        for (const std::string& dir : cgroup_dirs(*mount, *v1_path)) {
            const auto quota_text = read_file(root + dir + "/cpu.cfs_quota_us");
            const auto period_text = read_file(root + dir + "/cpu.cfs_period_us");
            // A level lacking either file is skipped, and its ancestors are still looked at.
            if (!quota_text || !period_text) continue;
            const auto quota = parse_u64(trim(*quota_text));  // "-1" (no limit) does not parse
            const auto period = parse_u64(trim(*period_text));
            if (quota && period) limit = tighter(limit, quota_to_cpus(*quota, *period));
        }
        return limit;
    }
    if (v2_path) {
        const auto mount = find_mount(*mountinfo, "cgroup2", "");
        if (!mount) return std::nullopt;
        for (const std::string& dir : cgroup_dirs(*mount, *v2_path)) {
            // An ancestor can be the tighter one: 4 processors here and 2 on the parent give 2.
            if (const auto text = read_file(root + dir + "/cpu.max")) limit = tighter(limit, parse_cpu_max(*text));
        }
    }
    return limit;
}

}  // namespace detail

}  // namespace runner::platform
