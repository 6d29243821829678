/*
 * Works out how many CPUs the process may use from the affinity mask and the cgroup quota files.
 * The text of /proc/self/cgroup is split into lines, from which the v2 path and the v1 cpu
 * hierarchy are picked. Each of those paths is walked up to its root, and the quotas met on the
 * way are folded into the smallest. Throughout, nullopt means that a source sets no limit, so a
 * missing file or malformed text never lowers the count. The parsers work on views into the
 * caller's text, which must outlive their results.
 */
#include "base/cpus.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include <sched.h>

#include "base/text.hpp"

namespace wgk::base {
namespace {

// Both fields are views into the text being scanned and own nothing.
struct CgroupLine {
    std::string_view controllers;
    std::string_view path;
};

// Calls f with each "ID:CONTROLLERS:PATH" line until it returns true. The path may itself
// hold colons, so only the first two split.
template <typename F>
void forEachCgroupLine(std::string_view text, F f) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline empties the text; npos + 1 would wrap to 0, remove nothing
        // and loop forever.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const CgroupLine parsed{line.substr(first + 1, second - first - 1),
                                line.substr(second + 1)};
        if (f(id, parsed)) return;
    }
}

// Compares whole names between commas, so "cpu" is not found in "cpuset,cpuacct".
bool listsController(std::string_view controllers, std::string_view name) {
    while (true) {
        const std::size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) return false;
        controllers.remove_prefix(comma + 1);
    }
}

// The trimmed text must be a number to its end: "2e5" stops at the 'e' and is rejected, and a
// value beyond 64 bits fails through res.ec.
std::optional<std::int64_t> parseInt(std::string_view s) {
    s = trimAsciiSpace(s);
    std::int64_t v = 0;
    const char* end = s.data() + s.size();
    const auto res = std::from_chars(s.data(), end, v, 10);
    if (s.empty() || res.ec != std::errc{} || res.ptr != end) return std::nullopt;
    return v;
}

std::optional<unsigned> quotaCpus(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Rounds up by the remainder, since adding period - 1 first could overflow: 150000 / 100000 is
    // 1 with 50000 left over, so 2.
    const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<unsigned>(
        std::min<std::int64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A parent's quota bounds its children, and a container that does not see its own place in
// the host's tree finds its cgroup at the root of the mount: every ancestor counts.
template <typename F>
std::optional<unsigned> walkUp(std::string_view path, F limitAt) {
    std::optional<unsigned> best;
    while (true) {
        // The root is passed as an empty string, so that appending "/cpu.max" does not double the
        // slash.
        best = tighter(best, limitAt(path == "/" ? std::string_view() : path));
        if (path.size() <= 1) return best;
        // "/a/b" becomes "/a", then "/", which is the last one visited. The path must start with
        // '/': without any slash rfind gives npos, the path stops shrinking and the loop does not
        // end.
        path = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    }
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace

std::optional<std::string_view> cgroupV2Path(std::string_view procSelfCgroup) {
    std::optional<std::string_view> out;
    forEachCgroupLine(procSelfCgroup, [&](std::string_view id, const CgroupLine& line) {
        // A v1 line may also carry the id "0", so the controller list has to be empty too.
        if (id != "0" || !line.controllers.empty()) return false;
        if (line.path.starts_with('/')) out = line.path;
        // The first matching line ends the scan even when its path is relative and leaves the
        // result empty.
        return true;
    });
    return out;
}

std::optional<CgroupV1Cpu> cgroupV1Cpu(std::string_view procSelfCgroup) {
    std::optional<CgroupV1Cpu> out;
    forEachCgroupLine(procSelfCgroup, [&](std::string_view, const CgroupLine& line) {
        if (!listsController(line.controllers, "cpu")) return false;
        if (line.path.starts_with('/')) out = CgroupV1Cpu{line.controllers, line.path};
        return true;
    });
    return out;
}

std::optional<unsigned> cpuMaxLimit(std::string_view cpuMax) {
    cpuMax = trimAsciiSpace(cpuMax);
    const std::size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota = cpuMax.substr(0, space);
    const std::string_view period = cpuMax.substr(space + 1);
    // A second space means a third field, which makes the text malformed.
    if (quota == "max" || period.find(' ') != std::string_view::npos) return std::nullopt;
    const auto q = parseInt(quota);
    const auto p = parseInt(period);
    if (!q || !p) return std::nullopt;
    return quotaCpus(*q, *p);
}

std::optional<unsigned> cfsQuotaLimit(std::string_view quota, std::string_view period) {
    const auto q = parseInt(quota);
    const auto p = parseInt(period);
    if (!q || !p) return std::nullopt;
    return quotaCpus(*q, *p);
}

std::optional<unsigned> cgroupCpuLimit(std::string_view procSelfCgroup,
                                       const std::string& root,
                                       const FileReader& read) {
    std::optional<unsigned> limit;
    if (const auto path = cgroupV2Path(procSelfCgroup)) {
        limit = tighter(limit, walkUp(*path, [&](std::string_view dir) -> std::optional<unsigned> {
                            const auto text = read(root + std::string(dir) + "/cpu.max");
                            return text ? cpuMaxLimit(*text) : std::nullopt;
                        }));
    }
    if (const auto v1 = cgroupV1Cpu(procSelfCgroup)) {
        // The controller list is used verbatim as a directory name: with root "/cg",
        // "4:cpu,cpuacct:/docker/abc" starts at "/cg/cpu,cpuacct/docker/abc".
        const std::string mount = root + "/" + std::string(v1->controllers);
        limit =
            tighter(limit, walkUp(v1->path, [&](std::string_view dir) -> std::optional<unsigned> {
                        const std::string base = mount + std::string(dir);
                        const auto quota = read(base + "/cpu.cfs_quota_us");
                        // A directory lacking either file adds no limit, and the walk goes on to
                        // its parent.
                        if (!quota) return std::nullopt;
                        const auto period = read(base + "/cpu.cfs_period_us");
                        return period ? cfsQuotaLimit(*quota, *period) : std::nullopt;
                    }));
    }
    return limit;
}

std::optional<unsigned> cgroupCpuLimit() {
    const auto self = readFile("/proc/self/cgroup");
    if (!self) return std::nullopt;
    return cgroupCpuLimit(*self, "/sys/fs/cgroup", readFile);
}

std::optional<unsigned> affinityCpus() {
    // The kernel refuses a set smaller than its own CPU mask, which can exceed CPU_SETSIZE.
    struct Free {
        void operator()(cpu_set_t* set) const { CPU_FREE(set); }
    };
    for (int n = CPU_SETSIZE; n <= (1 << 22); n *= 2) {
        const std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(n));
        if (!set) return std::nullopt;
        // A size in bytes, rounded up to whole mask words; the system call and CPU_COUNT_S must be
        // given the same one.
        const std::size_t size = CPU_ALLOC_SIZE(n);
        if (sched_getaffinity(0, size, set.get()) == 0) {
            return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
        }
        // EINVAL is the answer to a mask that is too small, so only that is worth another try at
        // twice the size.
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

unsigned usableCpus() {
    unsigned cpus = affinityCpus().value_or(std::thread::hardware_concurrency());
    if (const auto limit = cgroupCpuLimit()) cpus = std::min(cpus, *limit);
    // hardware_concurrency may return 0 when it does not know, so the floor of 1 is applied last.
    return std::max(1u, cpus);
}

}  // namespace wgk::base
