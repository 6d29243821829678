#pragma once

#include <chrono>
#include <cstdint>

namespace wgk::postgres {

/// How the start-up connection is retried. maxAttempts 0 means no limit.
struct StartupRetryOptions {
    std::chrono::milliseconds interval;
    std::int64_t maxAttempts;
};

/// The options for the settings' values: interval = max(intervalMs, 250) ms, maxAttempts =
/// max(maxAttempts, 0).
StartupRetryOptions startupRetryOptions(std::int64_t intervalMs, std::int64_t maxAttempts);

}  // namespace wgk::postgres
