/*
 * Brings device times, sent in seconds or milliseconds, to bounded milliseconds; the record
 * version builds on the single one.
 */
#include "sync/timestamps.hpp"

#include <algorithm>
#include <limits>

namespace wgk::sync {

namespace {

// Raw times under this count as seconds: 1'600'000'000 becomes 1'600'000'000'000, while the bound
// itself stays.
constexpr std::int64_t kSecondsBelow = 1'000'000'000'000;

}  // namespace

std::int64_t normalizeTimestamp(std::int64_t raw,
                                std::int64_t fallback,
                                std::int64_t now,
                                std::int64_t maxFutureSkewMs) {
    if (raw <= 0) return fallback;
    const std::int64_t skew = std::max<std::int64_t>(maxFutureSkewMs, 0);
    // A skew near the 64-bit limit must not wrap the bound around to the past.
    const std::int64_t latest = now > std::numeric_limits<std::int64_t>::max() - skew
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : now + skew;
    // The product cannot overflow, since a raw value below 10^12 gives less than 10^15.
    const std::int64_t ms = raw < kSecondsBelow ? raw * 1000 : raw;
    return std::min(ms, latest);
}

std::pair<std::int64_t, std::int64_t> normalizeEntityTimestamps(std::int64_t createdAt,
                                                                std::int64_t updatedAt,
                                                                std::int64_t now,
                                                                std::int64_t maxFutureSkewMs) {
    const std::int64_t created = normalizeTimestamp(createdAt, now, now, maxFutureSkewMs);
    // Needs the finished creation time as its fallback, so it must come second.
    const std::int64_t updated = normalizeTimestamp(updatedAt, created, now, maxFutureSkewMs);
    // An update at 80 with a creation at 90, both after normalising, is stored as 90.
    return {created, std::max(updated, created)};
}

}  // namespace wgk::sync
