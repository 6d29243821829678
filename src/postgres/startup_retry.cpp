/*
 * Raises retry settings that are too low to their floors instead of rejecting them; neither value
 * has an upper cap.
 */
#include "postgres/startup_retry.hpp"

#include <algorithm>

namespace wgk::postgres {

StartupRetryOptions startupRetryOptions(std::int64_t intervalMs, std::int64_t maxAttempts) {
    // A negative maxAttempts, such as -4, becomes 0 and so means unlimited retries.
    return StartupRetryOptions{std::chrono::milliseconds(std::max<std::int64_t>(intervalMs, 250)),
                               std::max<std::int64_t>(maxAttempts, 0)};
}

}  // namespace wgk::postgres
