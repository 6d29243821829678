/*
 * Runs startupRetryOptions over a table of inputs at, above and below both floors, comparing the
 * two resulting fields for each row.
 */
#include "postgres/startup_retry.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace wgk::postgres {
namespace {

TEST(StartupRetryOptions, AppliesTheFloors) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::int64_t intervalMs;
        std::int64_t attempts;
        long long wantIntervalMs;
        long long wantAttempts;
    };
    // The two floors apply independently: in the last row kMax milliseconds must come back
    // unchanged while kMin attempts rises to 0.
    const Case cases[] = {
        {"defaults", 5000, 0, 5000, 0},
        {"plain", 1000, 3, 1000, 3},
        {"at the floor", 250, 1, 250, 1},
        {"below the floor", 100, 1, 250, 1},
        {"zero interval", 0, 0, 250, 0},
        {"negative", -5, -4, 250, 0},
        {"extremes", kMax, kMin, kMax, 0},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ does not stop the loop, so the trace names the row behind each failure.
        SCOPED_TRACE(c.name);
        const auto opts = startupRetryOptions(c.intervalMs, c.attempts);
        EXPECT_EQ(opts.interval.count(), c.wantIntervalMs);
        EXPECT_EQ(opts.maxAttempts, c.wantAttempts);
    }
}

}  // namespace
}  // namespace wgk::postgres
