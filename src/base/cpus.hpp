#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How many CPUs the process may keep busy: the affinity mask, cut down by a cgroup CPU quota.
// A quota file that cannot be read or parsed sets no limit.

namespace wgk::base {

/// The path of the "0::" line of a /proc/self/cgroup text (cgroup v2), such as
/// "/system.slice/x.service"; nullopt without such a line or when the path is not absolute.
std::optional<std::string_view> cgroupV2Path(std::string_view procSelfCgroup);

struct CgroupV1Cpu {
    std::string_view controllers;  // the hierarchy's directory name, such as "cpu,cpuacct"
    std::string_view path;
};

/// The cgroup v1 hierarchy of a /proc/self/cgroup text that holds the cpu controller.
std::optional<CgroupV1Cpu> cgroupV1Cpu(std::string_view procSelfCgroup);

/// The CPUs a cgroup v2 cpu.max text allows, rounded up ("150000 100000" is 2); nullopt for
/// "max PERIOD" and for malformed text.
std::optional<unsigned> cpuMaxLimit(std::string_view cpuMax);

/// The same from cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us texts; a quota of -1 is none.
std::optional<unsigned> cfsQuotaLimit(std::string_view quota, std::string_view period);

/// A whole file's text; nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

/// The tightest quota of the process's cgroup and its ancestors, v2 and v1, with the
/// hierarchies mounted under root (such as "/sys/fs/cgroup"); nullopt when none applies.
std::optional<unsigned> cgroupCpuLimit(std::string_view procSelfCgroup,
                                       const std::string& root,
                                       const FileReader& read);

/// cgroupCpuLimit over the files of the running process.
std::optional<unsigned> cgroupCpuLimit();

/// The CPUs in the calling thread's affinity mask; nullopt when the mask cannot be read.
std::optional<unsigned> affinityCpus();

/// affinityCpus() (hardware_concurrency when unreadable) limited by cgroupCpuLimit(); at least 1.
unsigned usableCpus();

}  // namespace wgk::base
