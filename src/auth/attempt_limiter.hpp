#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wgk::auth {

/// Counts attempts per key in fixed windows for the auth handlers. Unlike the request rate
/// limiter, a full table of live windows refuses new keys rather than forgetting old counts.
class AttemptLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    AttemptLimiter(int limit, Duration window, std::size_t maxKeys = 10000);

    /// Counts one attempt at `now` and tells whether it is within the limit. Refused attempts
    /// count too, but never move the start of the window.
    bool allow(std::string_view key, TimePoint now);

    std::size_t keyCount() const;
    int limit() const { return limit_; }
    Duration window() const { return window_; }

private:
    struct Counter {
        std::optional<TimePoint> windowStart;
        int count = 0;
    };

    const Duration window_;
    const int limit_;
    const std::size_t maxKeys_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Counter> counts_;
};

}  // namespace wgk::auth
