#include <gtest/gtest.h>

#include "api/data_routes.hpp"
#include "api/token_guard.hpp"

namespace wgk::api {
namespace {

TEST(ExtractBearer, ReadsOnlyTheExactScheme) {
    struct Case {
        const char* name;
        std::string_view header;
        std::string_view want;
    };
    const Case cases[] = {
        {"plain", "Bearer abc123", "abc123"},
        {"padded token", "Bearer   abc123  ", "abc123"},
        {"spaces only", "Bearer    ", ""},
        {"scheme alone", "Bearer", ""},
        {"lower-case scheme", "bearer abc123", ""},
        {"tab instead of space", "Bearer\tabc123", ""},
        {"other scheme", "Basic dXNlcjpwdw==", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractBearerValue(c.header), c.want);
    }
}

TEST(PollSince, AnythingButADecimalCountsAsZero) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1700000000000", 1700000000000},
        {"+15", 15},
        {"-5", 0},
        {"abc", 0},
        {" 5", 0},
        {"1.5", 0},
        {"", 0},
        {"99999999999999999999", 0},
        {"++1", 0},
        {"0", 0},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pollSince(text), want);
    }
}

}  // namespace
}  // namespace wgk::api
