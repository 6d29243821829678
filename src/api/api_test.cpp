/*
 * Checks the API's small text parsers against tables of well-formed and malformed input: the
 * bearer header, the poll's "since" and "wait" values, and the stream's event ids. Each test loops
 * over its table and puts the row's name or text in the failure trace, so a mismatch points to its
 * row. The parsers are called directly, with no server or database.
 */
#include <gtest/gtest.h>

#include "api/data_routes.hpp"
#include "api/token_guard.hpp"

namespace wgk::api {
namespace {

// A wrong scheme and a missing token both yield an empty view, so callers cannot tell them apart.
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

// One leading plus is accepted, unlike in event ids and waits. A number beyond int64 becomes 0 and
// is not clamped.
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

TEST(StreamEventId, ReadsOnlyIdsTheStreamWrites) {
    struct Case {
        std::string_view text;
        // When false, the two fields below are not compared.
        bool ok;
        std::int64_t createdAt;
        std::string_view afterId;
    };
    const Case cases[] = {
        {"1700000000000", true, 1700000000000, ""},
        {"1700000000000:4f89ad23", true, 1700000000000, "4f89ad23"},
        // Only the first colon separates: the rest belongs to the id.
        {"5:a:b", true, 5, "a:b"},
        {"5:", false, 0, ""},
        {":abc", false, 0, ""},
        {"-5", false, 0, ""},
        {"+5", false, 0, ""},
        {" 5", false, 0, ""},
        {"abc", false, 0, ""},
        {"99999999999999999999", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto got = parseStreamEventId(c.text);
        // Must be an ASSERT: a missing value would otherwise be dereferenced below. The first
        // mismatch ends the test, leaving later rows unchecked.
        ASSERT_EQ(got.has_value(), c.ok);
        if (!got) continue;
        EXPECT_EQ(got->createdAt, c.createdAt);
        EXPECT_EQ(got->afterId, c.afterId);
    }
}

TEST(PollWait, OnlyWholeSecondsUpToThirty) {
    // 31 is refused, not lowered to 30, and 0 stays distinct from nullopt.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"0", 0},
        {"30", 30},
        {"007", 7},
        {"31", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pollWait(text), want);
    }
}

}  // namespace
}  // namespace wgk::api
