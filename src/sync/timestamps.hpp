#pragma once

#include <cstdint>
#include <utility>

namespace wgk::sync {

/// A device time as the server stores it: raw <= 0 gives fallback (unclamped); a raw time
/// below 10^12 is taken as seconds; the result is at most now + maxFutureSkewMs
/// (SYNC_MAX_FUTURE_SKEW_MS; negative counts as 0).
std::int64_t normalizeTimestamp(std::int64_t raw,
                                std::int64_t fallback,
                                std::int64_t now,
                                std::int64_t maxFutureSkewMs);

/// The (createdAt, updatedAt) to store for a record: both normalised, a missing creation time
/// becomes now, a missing update time the creation time, and updatedAt is never below
/// createdAt.
std::pair<std::int64_t, std::int64_t> normalizeEntityTimestamps(std::int64_t createdAt,
                                                                std::int64_t updatedAt,
                                                                std::int64_t now,
                                                                std::int64_t maxFutureSkewMs);

}  // namespace wgk::sync
