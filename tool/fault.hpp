#pragma once

// Failpoints for the suite's own fault-injection tests. The product build
// compiles every failpoint to `false`; the `vell_faulty` build reads the name
// of one active fault from the environment variable VELL_FAULT.
#ifdef VELL_FAULT_INJECTION
#include <cstdlib>
#include <cstring>
namespace vell {
inline bool fault(const char* name) {
    const char* active = std::getenv("VELL_FAULT");
    return active != nullptr && std::strcmp(active, name) == 0;
}
}  // namespace vell
#else
namespace vell {
constexpr bool fault(const char*) { return false; }
}  // namespace vell
#endif
