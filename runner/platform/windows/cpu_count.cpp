#include "runner/platform/cpu_count.hpp"

#include <bitset>

#include "runner/platform/windows/win32.hpp"

namespace runner::platform {
namespace detail {

// The processors of the process's affinity mask. A process that spans more
// than one processor group (more than 64 processors) has no single mask; it
// may use every active processor.
std::optional<std::size_t> affinity_cpu_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        return std::bitset<sizeof(DWORD_PTR) * 8>(process_mask).count();
    }
    const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (active == 0) return std::nullopt;
    return static_cast<std::size_t>(active);
}

}  // namespace detail

std::optional<std::size_t> available_parallelism() { return detail::affinity_cpu_count(); }

}  // namespace runner::platform
