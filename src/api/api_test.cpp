#include <gtest/gtest.h>

#include "api/data_routes.hpp"
#include "api/device_id.hpp"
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

TEST(RequestDeviceID, HeaderThenQueryThenBody) {
    struct Case {
        const char* name;
        const char* header;  // nullptr: absent
        const char* target;
        const char* body;
        const char* want;
    };
    const Case cases[] = {
        {"header wins", " dev-h ", "/x?deviceId=q", "b", "dev-h"},
        {"blank header falls to query", "   ", "/x?deviceId=abc", "xyz", "abc"},
        {"query decoded and trimmed", nullptr, "/x?deviceId=%20a+b%20", "", "a b"},
        {"first query value", nullptr, "/x?deviceId=one&deviceId=two", "", "one"},
        {"body last", nullptr, "/x", " body ", "body"},
        {"none", nullptr, "/x", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Headers h;
        if (c.header) h.add("x-device-id", c.header);
        http::Request req("GET", c.target, std::move(h));
        EXPECT_EQ(requestDeviceID(req, c.body), c.want);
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
