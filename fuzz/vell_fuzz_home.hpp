#pragma once
// The companion home the vell fuzz targets run the tool's commands against,
// in process: made once per process and removed at exit, below TMPDIR when it
// is set, else below /dev/shm when that is writable (the spool's syncs cost
// nothing on a tmpfs, and the target runs many times faster), else below the
// system's temporary directory. Agent "a" has session "s", agent "b" session "t".

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace vell_fuzz {

namespace fs = std::filesystem;

inline fs::path& home_root() {
    static fs::path root;
    return root;
}

inline fs::path vellery() { return home_root() / ".zup" / "vellery"; }

inline void remove_home() {
    std::error_code ec;
    fs::remove_all(home_root(), ec);
}

inline fs::path home_base() {
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

inline void make_home() {
    std::string pattern = (home_base() / "vell-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("vell fuzz: mkdtemp");
        std::abort();
    }
    home_root() = pattern;
    std::atexit(remove_home);
    for (const auto& [agent, session] : {std::pair{"a", "s"}, std::pair{"b", "t"}}) {
        fs::create_directories(vellery() / agent / "inbox");
        std::ofstream(vellery() / agent / "info.json")
            << R"({"vell_id":")" << agent << R"(","session_id":")" << session << R"("})";
    }
    ::setenv("HOME", home_root().c_str(), 1);
    ::setenv("ZUP_HOME", (home_root() / ".zup").c_str(), 1);
    ::unsetenv("VELL_SESSION_ID");
}

// Whatever a command did, the home holds nothing but the two perches and
// the session cache: no entry outside them.
inline bool home_is_contained() {
    std::set<std::string> top, in_vellery;
    for (const auto& e : fs::directory_iterator(home_root())) top.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(vellery())) in_vellery.insert(e.path().filename().string());
    in_vellery.erase(".session-cache");
    return top == std::set<std::string>{".zup"} && in_vellery == std::set<std::string>{"a", "b"};
}

// Back to the state after make_home, apart from the session cache.
inline void reset_perches() {
    for (const char* agent : {"a", "b"})
        for (const char* name : {"spool.db", "spool.db-journal", ".has-messages", ".idle-ready"}) {
            std::error_code ec;
            fs::remove(vellery() / agent / name, ec);
        }
}

}  // namespace vell_fuzz
