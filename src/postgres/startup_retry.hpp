#pragma once

#include <chrono>
#include <cstdint>

namespace wgk::postgres {

/// How the start-up connection is retried. maxAttempts 0 means no limit.
struct StartupRetryOptions {
    std::chrono::milliseconds interval;
    std::int64_t maxAttempts;
};

/// interval = max(DB_INIT_RETRY_INTERVAL_MS, 250) ms (default 5000);
/// maxAttempts = max(DB_INIT_RETRY_MAX_ATTEMPTS, 0) (default 0).
StartupRetryOptions StartupRetryOptionsFromEnv();

}  // namespace wgk::postgres
