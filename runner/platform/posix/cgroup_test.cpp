// The cgroup quota that lowers the processor count: Linux's control groups,
// read from a fake root of /proc and /sys files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "runner/platform/cpu_count.hpp"
#include "runner/platform/test_support.hpp"

namespace runner::platform {
namespace {

namespace fs = std::filesystem;

// A fake root holding just the /proc and /sys files a case needs.
class FakeRoot {
public:
    FakeRoot() {
        root_ = test_support::make_scratch_dir("cpu_count_test.").string();
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test run.
    ~FakeRoot() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // The path is appended as a string because it starts with a slash: fs::path's operator/ would
    // then drop root_, and the write would go to the real /proc or /sys.
    void write(const std::string& path, const std::string& text) const {
        const fs::path full = root_ + path;
        fs::create_directories(full.parent_path());
        std::ofstream(full) << text;
    }
    const std::string& path() const { return root_; }

private:
    std::string root_;
};

struct CgroupCase {
    const char* label;
    std::map<std::string, std::string> files;
    // Whole processors expected, or nullopt when no quota applies. A quota of 150000 per 100000 is
    // 1.5 and expects 1; 20000 per 100000 is 0.2 and still expects 1, not 0.
    std::optional<std::size_t> limit;
};

// In a mountinfo line the fourth field is the mount's root within the hierarchy, the fifth is the
// mount point, and the filesystem type follows the lone dash. Here group /jobs/one is therefore
// found at /sys/fs/cgroup/jobs/one.
const char* const kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Version 1 controllers and a version 2 mount side by side. The cpuacct line stands before the cpu
// line, so a lookup that matched "cpu" as a mere prefix would stop at the wrong mount.
const char* const kV1Mounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

class CgroupLimit : public testing::TestWithParam<CgroupCase> {};

// Each case gets a fresh root, so files from one row cannot affect the next. Comparing optionals
// keeps "no limit" distinct from any number.
TEST_P(CgroupLimit, TakesTheTightestQuotaOnThePathToTheRoot) {
    const FakeRoot root;
    for (const auto& [path, text] : GetParam().files) root.write(path, text);
    EXPECT_EQ(detail::cgroup_cpu_limit(root.path()), GetParam().limit);
}

// In the namespaced row the mount root /ctr is taken off /ctr/inner, which leaves
// /sys/fs/cgroup/inner. In the escaped row \040 is mountinfo's octal form of a space, so the files
// are under "/cg root". The row with both versions expects 2 from 250000 per 100000, where the
// version 2 file would give 1. Labels become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CgroupLimit,
    testing::Values(
        CgroupCase{"v2_own_quota",
                   {{"/proc/self/cgroup", "0::/jobs/one\n"},
                    {"/proc/self/mountinfo", kV2Mount},
                    {"/sys/fs/cgroup/jobs/one/cpu.max", "300000 100000\n"}},
                   3},
        CgroupCase{"v2_parent_is_tighter",
                   {{"/proc/self/cgroup", "0::/jobs/one\n"},
                    {"/proc/self/mountinfo", kV2Mount},
                    {"/sys/fs/cgroup/jobs/one/cpu.max", "400000 100000\n"},
                    {"/sys/fs/cgroup/jobs/cpu.max", "150000 100000\n"},
                    {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
                   1},
        CgroupCase{"v2_unlimited",
                   {{"/proc/self/cgroup", "0::/jobs/one\n"},
                    {"/proc/self/mountinfo", kV2Mount},
                    {"/sys/fs/cgroup/jobs/one/cpu.max", "max 100000\n"}},
                   std::nullopt},
        CgroupCase{"v2_namespaced_mount_root",
                   {{"/proc/self/cgroup", "0::/ctr/inner\n"},
                    {"/proc/self/mountinfo", "30 23 0:26 /ctr /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
                    {"/sys/fs/cgroup/inner/cpu.max", "200000 100000\n"}},
                   2},
        CgroupCase{"v2_escaped_mount_point",
                   {{"/proc/self/cgroup", "0::/a\n"},
                    {"/proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
                    {"/cg root/a/cpu.max", "500000 100000\n"}},
                   5},
        CgroupCase{"v1_cpu_controller_wins_over_v2",
                   {{"/proc/self/cgroup", "4:cpuacct:/job\n3:cpu:/job\n0::/job\n"},
                    {"/proc/self/mountinfo", kV1Mounts},
                    {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "250000\n"},
                    {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
                    {"/sys/fs/cgroup/unified/job/cpu.max", "100000 100000\n"}},
                   2},
        CgroupCase{"v1_combined_controllers_unlimited",
                   {{"/proc/self/cgroup", "3:cpu,cpuacct:/job\n"},
                    {"/proc/self/mountinfo", "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"},
                    {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
                    {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
                   std::nullopt},
        CgroupCase{"small_quota_still_one_processor",
                   {{"/proc/self/cgroup", "0::/\n"},
                    {"/proc/self/mountinfo", kV2Mount},
                    {"/sys/fs/cgroup/cpu.max", "20000 100000\n"}},
                   1},
        CgroupCase{"no_proc_files", {}, std::nullopt}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace runner::platform
