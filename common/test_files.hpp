#pragma once
// File helpers for the project's own tests.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vell_common::testing {

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry below `root`, relative to it, as UTF-8 with "/" between the
// parts on every system, directories ending in "/".
inline std::set<std::string> tree(const std::filesystem::path& root) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::u8string name = std::filesystem::relative(e.path(), root).generic_u8string();
        out.insert(std::string(name.begin(), name.end()) + (e.is_directory() ? "/" : ""));
    }
    return out;
}

}  // namespace vell_common::testing
