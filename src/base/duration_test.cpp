/*
 * Runs formatDuration over a table of inputs and exact texts, covering each unit, the steps
 * between units, dropped zeros and negative values.
 */
#include "base/duration.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace wgk::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForm) {
    struct Case {
        std::chrono::nanoseconds in;
        const char* want;
    };
    // The last row is the one count whose magnitude, 2^63, does not fit in int64_t; its nine
    // fraction digits also show that nothing is rounded.
    const Case cases[] = {
        {0ns, "0s"},
        {250ms, "250ms"},
        {999ms, "999ms"},
        {1500us, "1.5ms"},
        {500us, "500\u00b5s"},
        {42ns, "42ns"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {5s, "5s"},
        {1001ms, "1.001s"},
        {59s, "59s"},
        {60s, "1m0s"},
        {90s, "1m30s"},
        {61500ms, "1m1.5s"},
        {1h, "1h0m0s"},
        {1h + 5s, "1h0m5s"},
        {26h + 3min, "26h3m0s"},
        {-1500ms, "-1.5s"},
        {-250ms, "-250ms"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
         "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(formatDuration(c.in), c.want);
    }
}

}  // namespace
}  // namespace wgk::base
