/*
 * Checks the quota arithmetic on fixed values, then the running machine's processor count against
 * its affinity mask.
 */
#include "runner/platform/cpu_count.hpp"

#include <gtest/gtest.h>

#include "runner/platform/test_support.hpp"

namespace runner::platform {
namespace {

TEST(CpuMax, ReadsQuotaAndPeriod) {
    EXPECT_EQ(detail::parse_cpu_max("max 100000\n"), std::nullopt);
    // 2.5 processors round down to 2.
    EXPECT_EQ(detail::parse_cpu_max("250000 100000\n"), 2U);
    EXPECT_EQ(detail::parse_cpu_max("100000 0"), std::nullopt);
    EXPECT_EQ(detail::parse_cpu_max("garbage"), std::nullopt);
    // A quota below one processor still counts as 1.
    EXPECT_EQ(detail::quota_to_cpus(99, 100), 1U);
    EXPECT_EQ(detail::quota_to_cpus(800, 100), 8U);
}

TEST(AvailableParallelism, IsAtMostTheAffinityMask) {
    const auto mask = test_support::affinity_processor_count();
    EXPECT_EQ(detail::affinity_cpu_count(), mask);
    const auto available = available_parallelism();
    // ASSERT stops the test here, since the next lines dereference the value.
    ASSERT_TRUE(available.has_value());
    EXPECT_GE(*available, 1U);
    EXPECT_LE(*available, mask);
}

}  // namespace
}  // namespace runner::platform
