#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace wgk::base::testing {

/// How long a wait lets pass between two checks of its condition.
inline constexpr std::chrono::milliseconds kWaitPause{10};

/// Checks `done` until it holds or `timeout` passes, calling `pause(kWaitPause)` between the
/// checks; a test whose event loop must turn meanwhile passes a pause that runs it. The failure
/// says what was awaited, so use it as `ASSERT_TRUE(waitUntil(...))`.
template <class Done, class Pause>
::testing::AssertionResult waitUntil(Done&& done,
                                     std::chrono::milliseconds timeout,
                                     std::string_view what,
                                     Pause&& pause) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline) break;
        pause(kWaitPause);
    }
    return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << what;
}

/// The same, sleeping between the checks: for conditions that change outside this thread.
template <class Done>
::testing::AssertionResult waitUntil(Done&& done,
                                     std::chrono::milliseconds timeout,
                                     std::string_view what) {
    // The one pause of the tests that is only time: between two checks of a condition.
    return waitUntil(std::forward<Done>(done), timeout, what, [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    });
}

/// Waits until the wall clock, which on this machine stamps the database's rows too, has passed
/// `millis`: whatever is stamped from now on falls in a later millisecond.
inline ::testing::AssertionResult waitForClockPast(std::int64_t millis) {
    return waitUntil([millis] { return nowMillis() > millis; },
                     std::chrono::seconds(1),
                     "the clock to pass " + std::to_string(millis));
}

}  // namespace wgk::base::testing
