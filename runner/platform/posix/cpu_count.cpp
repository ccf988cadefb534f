/*
 * Works out how many processors are usable, as the smaller of the calling thread's affinity mask
 * and the cgroup quota, or whichever one is known.
 */
#include "runner/platform/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>

namespace runner::platform {
namespace detail {

std::optional<std::size_t> affinity_cpu_count() {
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            if (count <= 0) return std::nullopt;
            return static_cast<std::size_t>(count);
        }
        // Saved before CPU_FREE can change it. EINVAL means the set is too small for the kernel's
        // mask, so the size doubles, from 1024 up to 1048576.
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<std::size_t> available_parallelism() {
    const auto affinity = detail::affinity_cpu_count();
    const auto quota = detail::cgroup_cpu_limit();
    if (affinity && quota) return std::min(*affinity, *quota);
    return affinity ? affinity : quota;
}

}  // namespace runner::platform
