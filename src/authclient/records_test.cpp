/*
 * Checks the date-time parser directly and then through the JSON decoding of a ManagedUser. The
 * direct tests cover kept parts, equal instants and refused texts; the last one covers unknown,
 * null, absent and malformed values.
 */
#include "authclient/records.hpp"

#include <gtest/gtest.h>

namespace wgk::authclient {
namespace {

TEST(ParseDateTime, KeepsOffsetAndFraction) {
    struct Case {
        std::string_view text;
        int nanosecond;
        int fractionDigits;
        int offsetMinutes;
        bool zulu;
    };
    // The rows share one date and time, so the loop can compare those parts with constants. What
    // varies is the fraction length, the offset and the letter case; the row with ten digits shows
    // that fractionDigits counts a digit that nanosecond drops.
    const Case cases[] = {
        {"2024-03-05T07:08:09Z", 0, 0, 0, true},
        {"2024-03-05T07:08:09.120Z", 120000000, 3, 0, true},
        {"2024-03-05T07:08:09.123456789+05:30", 123456789, 9, 330, false},
        {"2024-03-05T07:08:09.1234567891-08:00", 123456789, 10, -480, false},
        {"2024-03-05t07:08:09+00:00", 0, 0, 0, false},
        {"2024-03-05T07:08:09.5z", 500000000, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseDateTime(c.text);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t->text, c.text);
        EXPECT_EQ(t->year, 2024);
        EXPECT_EQ(t->month, 3);
        EXPECT_EQ(t->day, 5);
        EXPECT_EQ(t->hour, 7);
        EXPECT_EQ(t->minute, 8);
        EXPECT_EQ(t->second, 9);
        EXPECT_EQ(t->nanosecond, c.nanosecond);
        EXPECT_EQ(t->fractionDigits, c.fractionDigits);
        EXPECT_EQ(t->offsetMinutes, c.offsetMinutes);
        EXPECT_EQ(t->zulu, c.zulu);
    }
}

// 04:00 at +05:30 is 22:30 UTC on the day before, so the offset has to carry the date back too.
// The literal also catches an error that shifts both values equally.
TEST(ParseDateTime, OffsetsNameTheSameInstant) {
    auto utc = parseDateTime("2024-01-01T22:30:00Z");
    auto east = parseDateTime("2024-01-02T04:00:00+05:30");
    ASSERT_TRUE(utc && east);
    EXPECT_EQ(utc->unixSeconds(), east->unixSeconds());
    EXPECT_EQ(utc->unixSeconds(), 1704148200);
}

TEST(ParseDateTime, RefusesWhatIsNotRFC3339) {
    // The rows fail at different stages: some at a missing or misplaced character, others at a
    // range check, such as 30 February or hour 24. The last has only a trailing space too many.
    for (std::string_view text : {"",
                                  "2024-03-05",
                                  "2024-03-05T07:08:09",
                                  "2024-03-05 07:08:09Z",
                                  "2024-02-30T07:08:09Z",
                                  "2024-03-05T24:00:00Z",
                                  "2024-03-05T07:60:00Z",
                                  "2024-03-05T07:08:09.Z",
                                  "2024-03-05T07:08:09+0530",
                                  "2024-03-05T07:08:09+24:00",
                                  "2024-3-05T07:08:09Z",
                                  "2024-03-05T07:08:09Z "}) {
        SCOPED_TRACE(text);
        auto t = parseDateTime(text);
        // Stops the test before error() is called on a result that holds a value.
        ASSERT_FALSE(t);
        EXPECT_TRUE(t.error().message().starts_with("parsing time ")) << t.error().message();
    }
}

TEST(DecodeManagedUser, ReadsKnownKeysAndIgnoresOthers) {
    ManagedUser u;
    auto r =
        json::decode(R"({"id":42,"username":"ann","email":"a@x.io","role":"admin",)"
                     R"("created_at":"2023-11-02T10:00:00.250+01:00","extra":{"nested":[1,2]}})",
                     u);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(u.id, 42);
    EXPECT_EQ(u.username, "ann");
    EXPECT_EQ(u.role, "admin");
    EXPECT_EQ(u.createdAt.text, "2023-11-02T10:00:00.250+01:00");
    EXPECT_EQ(u.createdAt.offsetMinutes, 60);

    // Null and absent keys must both leave a field empty: created_at is null here, while email is
    // not sent.
    ManagedUser missing;
    ASSERT_TRUE(json::decode(R"({"id":7,"created_at":null})", missing));
    EXPECT_EQ(missing.id, 7);
    EXPECT_TRUE(missing.createdAt.empty());
    EXPECT_TRUE(missing.email.empty());

    // The parser's message must survive the object decoding around it. The search allows for text
    // added before it.
    ManagedUser bad;
    auto err = json::decode(R"({"created_at":"yesterday"})", bad);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message().find("parsing time"), std::string::npos);
}

}  // namespace
}  // namespace wgk::authclient
