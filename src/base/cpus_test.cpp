/*
 * Checks the CPU limits at three levels. The quota and path parsers get literal texts, both well
 * formed and broken. The walk over cgroup directories runs against a map that stands for the file
 * system, so its results do not depend on the host. The last test uses the real affinity mask and
 * quota files; it narrows the mask of its own thread and puts it back at the end.
 */
#include "base/cpus.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

namespace wgk::base {
namespace {

// Typed as the optional itself, so that it compares directly with the results and fits the case
// tables.
constexpr std::optional<unsigned> kNone = std::nullopt;

TEST(CpuMaxLimit, QuotaOverPeriodRoundedUp) {
    struct Case {
        const char* text;
        std::optional<unsigned> want;
    };
    // The largest 64-bit quota over a period of 1 is clamped to the largest unsigned, 4294967295.
    // Twenty nines do not fit 64 bits at all, so that text counts as malformed.
    const Case cases[] = {
        {"max 100000\n", kNone},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"100001 100000", 2},
        {"100000 100000", 1},
        {"1000 100000\n", 1},
        {"9223372036854775807 1", 4294967295u},
        // Malformed: no limit rather than a guess.
        {"", kNone},
        {"max", kNone},
        {"200000", kNone},
        {"200000 0", kNone},
        {"0 100000", kNone},
        {"-200000 100000", kNone},
        {"200000 100000 5", kNone},
        {"2e5 100000", kNone},
        {"200000 100000x", kNone},
        {"99999999999999999999 100000", kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpuMaxLimit(c.text), c.want);
    }
}

TEST(CfsQuotaLimit, QuotaOverPeriodRoundedUp) {
    struct Case {
        const char* quota;
        const char* period;
        std::optional<unsigned> want;
    };
    // 250000 over 100000 is 2 with a remainder, hence 3. The word "max" belongs to the v2 format
    // and is just a failed number here.
    const Case cases[] = {
        {"-1\n", "100000\n", kNone},
        {"300000\n", "100000\n", 3},
        {"250000\n", "100000\n", 3},
        {"50000\n", "100000\n", 1},
        {"", "100000", kNone},
        {"300000", "", kNone},
        {"300000", "0", kNone},
        {"max", "100000", kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
        EXPECT_EQ(cfsQuotaLimit(c.quota, c.period), c.want);
    }
}

TEST(CgroupPaths, FindsTheV2LineAndTheV1CpuHierarchy) {
    // The cpuset and cpuacct lines come before the cpu one, so a match on part of a name would
    // stop at the wrong hierarchy. The colon in "a:b" must stay in the path.
    const char* const hybrid =
        "12:cpuset:/\n"
        "11:cpuacct:/acct\n"
        "4:cpu,cpuacct:/docker/abc\n"
        "1:name=systemd:/init.scope\n"
        "0::/user.slice/a:b\n";
    EXPECT_EQ(cgroupV2Path(hybrid), "/user.slice/a:b");
    const auto v1 = cgroupV1Cpu(hybrid);
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(v1->controllers, "cpu,cpuacct");
    EXPECT_EQ(v1->path, "/docker/abc");

    EXPECT_EQ(cgroupV2Path("0::/\n"), "/");
    EXPECT_FALSE(cgroupV1Cpu("0::/\n").has_value());
    // cpuset and cpuacct are not cpu; a v1 line is not the v2 one.
    EXPECT_FALSE(cgroupV1Cpu("3:cpuset:/\n2:cpuacct:/\n").has_value());
    EXPECT_FALSE(cgroupV2Path("0:cpu:/x\n").has_value());
    // These have too few colons, an empty path or a relative one, and none lists the cpu
    // controller.
    for (const char* broken : {"", "garbage", "0::", "0::relative\n", "0:/x\n"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(cgroupV2Path(broken).has_value());
        EXPECT_FALSE(cgroupV1Cpu(broken).has_value());
    }
}

TEST(CgroupCpuLimit, TightestQuotaOfTheCgroupAndItsAncestors) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        const char* self;
        Files files;
        std::optional<unsigned> want;
    };
    // The expected values follow from the smallest rounded quota on the way up: a leaf of 800000 /
    // 100000 allows 8, its parent's 150000 / 100000 allows 2, so 2 wins. In the hybrid case v2
    // allows 5 and v1 allows 2.
    const Case cases[] = {
        {"v2 quota on the process's cgroup",
         "0::/app.slice/wgk.service\n",
         {{"/cg/app.slice/wgk.service/cpu.max", "200000 100000\n"},
          {"/cg/app.slice/cpu.max", "max 100000\n"}},
         2},
        {"v2 parent tighter than the leaf",
         "0::/app.slice/wgk.service\n",
         {{"/cg/app.slice/wgk.service/cpu.max", "800000 100000\n"},
          {"/cg/app.slice/cpu.max", "150000 100000\n"}},
         2},
        {"v2 host path not visible: the mount's root is the container",
         "0::/system.slice/docker-abc.scope\n",
         {{"/cg/cpu.max", "300000 100000\n"}},
         3},
        {"v2 without any quota", "0::/\n", {{"/cg/cpu.max", "max 100000\n"}}, kNone},
        {"v2 malformed file", "0::/x\n", {{"/cg/x/cpu.max", "lots\n"}}, kNone},
        {"v1 quota",
         "5:cpu,cpuacct:/docker/abc\n",
         {{"/cg/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n"},
          {"/cg/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
          {"/cg/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/cg/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 unlimited",
         "1:cpu:/\n",
         {{"/cg/cpu/cpu.cfs_quota_us", "-1\n"}, {"/cg/cpu/cpu.cfs_period_us", "100000\n"}},
         kNone},
        {"v1 period missing", "1:cpu:/\n", {{"/cg/cpu/cpu.cfs_quota_us", "200000\n"}}, kNone},
        {"hybrid: the tighter of v1 and v2",
         "2:cpu:/a\n0::/a\n",
         {{"/cg/a/cpu.max", "500000 100000\n"},
          {"/cg/cpu/a/cpu.cfs_quota_us", "200000\n"},
          {"/cg/cpu/a/cpu.cfs_period_us", "100000\n"}},
         2},
        {"no files", "2:cpu:/a\n0::/a\n", {}, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records each path requested, including those the map does not hold.
        std::vector<std::string> asked;
        const FileReader read = [&](const std::string& path) -> std::optional<std::string> {
            asked.push_back(path);
            const auto it = c.files.find(path);
            // A path outside the map acts like a file that cannot be read.
            if (it == c.files.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(cgroupCpuLimit(c.self, "/cg", read), c.want);
        // Every file given is one the walk reads, so a wrong join cannot pass by accident.
        for (const auto& [path, text] : c.files) {
            EXPECT_NE(std::find(asked.begin(), asked.end(), path), asked.end()) << path;
        }
    }
}

// Reads the mask with a plain cpu_set_t, as a count independent of affinityCpus and its growing
// buffer.
unsigned maskCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return static_cast<unsigned>(CPU_COUNT(&set));
}

TEST(UsableCpus, FollowsTheAffinityMaskUnderTheQuota) {
    const unsigned mask = maskCount();
    ASSERT_EQ(affinityCpus(), mask);
    const auto limit = cgroupCpuLimit();
    // Uses the quota in force on this host, so the expectation also holds inside a limited
    // container.
    EXPECT_EQ(usableCpus(), std::max(1u, limit ? std::min(mask, *limit) : mask));

    // Narrowed to its first CPU, the thread gets one loop whatever the host has.
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // Takes a CPU from the current mask, because CPU 0 need not be in it.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(affinityCpus(), 1u);
    // A quota is rounded up to at least 1, so it cannot change this result.
    EXPECT_EQ(usableCpus(), 1u);
    // The mask belongs to the thread and would otherwise stay narrowed for tests that run on it
    // later.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace wgk::base
