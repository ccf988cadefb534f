#pragma once

#include <string>

namespace vell_testing {

// The tool under test, fixed when the suite is built: the native path used
// to start it, and the same path with forward slashes for settings.json.
const std::string& tool_exe_path();
const std::string& tool_exe_path_forward();

}  // namespace vell_testing
