#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runner::platform {

// The number of processors this process may use: the processors in its
// affinity mask, lowered to its cgroup's CPU quota when that is smaller.
// Nothing when neither can be learned.
std::optional<std::size_t> available_parallelism();

namespace detail {

// Processors in the calling thread's affinity mask.
std::optional<std::size_t> affinity_cpu_count();

// Whole processors that a quota of `quota` per `period` gives: the quotient
// rounded down, at least 1; nothing for a zero period.
std::optional<std::size_t> quota_to_cpus(std::uint64_t quota, std::uint64_t period);

// The value of a cgroup v2 "cpu.max" file ("max 100000" or "150000 100000")
// as processors; nothing when unlimited or unreadable.
std::optional<std::size_t> parse_cpu_max(std::string_view text);

// The tightest CPU quota on the process's cgroup and its ancestors, in
// processors (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us / cpu.cfs_period_us
// where the v1 cpu controller is mounted). `root` is put in front of every
// path read, so that tests can lay out a fake /proc and /sys.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& root = "");

}  // namespace detail
}  // namespace runner::platform
