#include "tests/hook_chain/tool_path.hpp"

#include <algorithm>

#ifndef HOOK_CHAIN_TOOL_PATH
#error "HOOK_CHAIN_TOOL_PATH must name the vell executable"
#endif

namespace hook_chain {

// Both strings live until the process ends and are never destroyed: a test
// thread still running when the process exits may be reading them.
const std::string& tool_exe_path() {
    static const std::string& path = *new std::string(HOOK_CHAIN_TOOL_PATH);
    return path;
}

const std::string& tool_exe_path_forward() {
    static const std::string& path = *new std::string([] {
        std::string p = tool_exe_path();
#ifdef _WIN32
        std::replace(p.begin(), p.end(), '\\', '/');
#endif
        return p;
    }());
    return path;
}

}  // namespace hook_chain
