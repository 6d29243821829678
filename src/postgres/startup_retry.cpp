/*
 * Reads the two retry settings from the environment and raises each to its floor.
 */
#include "postgres/startup_retry.hpp"

#include <algorithm>

#include "config/env.hpp"

namespace wgk::postgres {

StartupRetryOptions StartupRetryOptionsFromEnv() {
    const std::int64_t intervalMs =
        std::max<std::int64_t>(config::Int("DB_INIT_RETRY_INTERVAL_MS", 5000), 250);
    // A negative count such as -4 becomes 0, which means no limit.
    const std::int64_t attempts =
        std::max<std::int64_t>(config::Int("DB_INIT_RETRY_MAX_ATTEMPTS", 0), 0);
    return StartupRetryOptions{std::chrono::milliseconds(intervalMs), attempts};
}

}  // namespace wgk::postgres
