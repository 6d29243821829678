/*
 * Pins down what both timestamp readers accept, what they refuse and the exact wording of their
 * errors. The tables sit on the edges of the rules: rounding near 2^63, underflow against
 * overflow, and white space outside quotes against inside them. A bare number's error wraps the
 * reader's error, while a string's error stands alone.
 */
#include "json/timestamp.hpp"

#include <gtest/gtest.h>

#include "json/quote.hpp"

namespace wgk::json {
namespace {

// Written as a subtraction because 9223372036854775808 does not fit in long long, so the minimum
// cannot be spelled as a negated literal.
constexpr std::int64_t kMin = -9223372036854775807LL - 1;

TEST(ReadTimestamp, AcceptsNumbersAndStringsHoldingNumbers) {
    struct Case {
        const char* name;
        std::string_view raw;
        std::int64_t want;
    };
    // Doubles just below 2^63 are 1024 apart, which makes 9223372036854774784 the largest one that
    // still fits. The values 1e-400 and -0.5 show underflow and truncation both ending at 0.
    const Case cases[] = {
        {"integer", "15", 15},
        {"exponent", "1.5e1", 15},
        {"string", R"("15")", 15},
        {"string with exponent", R"("1.5e1")", 15},
        {"fraction truncates", "15.9", 15},
        {"negative truncates toward zero", "-1.5", -1},
        {"small negative is zero", "-0.5", 0},
        {"white space around raw text", " \n5\t ", 5},
        {"empty", "", 0},
        {"white space only", "   ", 0},
        {"null", "null", 0},
        {"escaped digits", R"("\u0031\u0035")", 15},
        {"underflow is zero", "1e-400", 0},
        {"tiny fraction is zero", "0.0000000000000000000000000000000000000000000000001", 0},
        {"plus sign in string", R"("+5")", 5},
        {"real millisecond time", "1718000000123", 1718000000123},
        {"largest double below 2^63", "9223372036854774784", 9223372036854774784},
        {"smallest int64", "-9223372036854775808", kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = readTimestamp(c.raw);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(ReadTimestamp, RejectsWhatIsNotANumber) {
    struct Case {
        const char* name;
        std::string_view raw;
        std::string_view message;  // empty: only the failure is checked
    };
    // 9223372036854775807 is a valid int64, yet the nearest double is 2^63, so it is refused. On
    // the negative side doubles past -2^63 are 2048 apart, and -9223372036854777856 is the first
    // that does not fit. An empty JSON string is an error, although empty raw text reads as 0.
    const Case cases[] = {
        {"spaces inside quotes", R"(" 5")", R"(invalid timestamp " 5")"},
        {"empty string", R"("")", R"(invalid timestamp "")"},
        {"ISO date", R"("2024-01-01T00:00:00Z")", R"(invalid timestamp "2024-01-01T00:00:00Z")"},
        {"true", "true", R"(invalid timestamp "true": parsing "true": invalid syntax)"},
        {"object", "{}", R"(invalid timestamp "{}": parsing "{}": invalid syntax)"},
        {"array", "[1]", R"(invalid timestamp "[1]": parsing "[1]": invalid syntax)"},
        {"too large for a double",
         "1e400",
         R"(invalid timestamp "1e400": parsing "1e400": value out of range)"},
        {"beyond 64 bits",
         "1e30",
         R"(invalid timestamp "1e30": parsing "1e30": value out of range)"},
        {"2^63 after rounding", "9223372036854775807", ""},
        {"below int64", "-9223372036854777856", ""},
        {"unterminated string", R"("15)", ""},
        {"string then text", R"("15" x)", ""},
        {"hex", "0x10", ""},
        {"infinity", R"("inf")", R"(invalid timestamp "inf")"},
        {"not a number", R"("NaN")", R"(invalid timestamp "NaN")"},
        {"digit separators", R"("1_000")", ""},
        {"bare sign", R"("-")", ""},
        {"exponent without digits", R"("1e")", ""},
        {"double sign", R"("+-5")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = readTimestamp(c.raw);
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().code(), base::Errc::kInvalid);
        // Left unchecked where a row gives no message, such as the unterminated string, whose text
        // comes from the JSON library.
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(ReadTimestamp, NumberErrorWrapsTheReadersError) {
    auto r = readTimestamp("1e400");
    ASSERT_FALSE(r);
    // Asserted before the next line dereferences it.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), R"(parsing "1e400": value out of range)");
    // A string's failure carries no cause.
    auto s = readTimestamp(R"("x")");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().cause(), nullptr);
}

TEST(ParseTimestamp, QuotesTheTextLikeAnEscapedLiteral) {
    struct Case {
        std::string_view in;
        std::string_view message;
    };
    const Case cases[] = {
        {"a\"b\\c", R"(invalid timestamp "a\"b\\c")"},
        {"\n\t\x01\x7f", R"(invalid timestamp "\n\t\x01\x7f")"},
        {"\xff", R"(invalid timestamp "\xff")"},
        {"é", "invalid timestamp \"é\""},
        {"\u00a0\u2028\ufeff", R"(invalid timestamp "\u00a0\u2028\ufeff")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseTimestamp(c.in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // A visible four-byte character passes through quote unchanged.
    EXPECT_EQ(quote("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
}

// Trimming belongs to readTimestamp and applies to raw JSON text, so white space within the
// content makes it invalid.
TEST(ParseTimestamp, DoesNotTrim) {
    EXPECT_FALSE(parseTimestamp(" 5"));
    EXPECT_FALSE(parseTimestamp("5 "));
    EXPECT_EQ(*parseTimestamp("5"), 5);
}

}  // namespace
}  // namespace wgk::json
