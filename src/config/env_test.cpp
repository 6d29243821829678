/*
 * Drives the readers through tables of raw values and expected results. Each environment case puts
 * its value into one shared variable with setVar and then calls the readers under test, so
 * differences in trimming show side by side. The fixture unsets the variable afterwards; the comma
 * list test touches no environment and needs no fixture.
 */
#include "config/env.hpp"

#include <cstdlib>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace wgk::config {
namespace {

// The environment cases share this one name, so within a process they must run one after the
// other.
constexpr const char* kVar = "WGK_CONFIG_TEST_VAR";

// Sets (or with nullopt unsets) the test variable for one case.
void setVar(std::optional<std::string_view> value) {
    // Unset and empty are different states here: "" sets the variable to an empty string, nullopt
    // removes it.
    if (value) {
        ::setenv(kVar, std::string(*value).c_str(), 1);
    } else {
        ::unsetenv(kVar);
    }
}

class EnvTest : public ::testing::Test {
protected:
    // Runs after a failed test too, so the last case's value does not reach the next test.
    void TearDown() override { ::unsetenv(kVar); }
};

TEST(CommaList, SplitsTrimsAndDropsEmptyPieces) {
    struct Case {
        std::string_view in;
        std::vector<std::string> want;
    };
    // U+00A0 and U+3000 take several bytes in UTF-8, so the fifth row fails if only ASCII white
    // space is trimmed.
    const Case cases[] = {
        {"", {}},
        {" , ,", {}},
        {"a", {"a"}},
        {"a, b,,c ,", {"a", "b", "c"}},
        {" 10.0.0.0/8 ,\u00A0192.168.1.1\u3000", {"10.0.0.0/8", "192.168.1.1"}},
        {"https://a.example,https://b.example", {"https://a.example", "https://b.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(commaList(c.in), c.want);
    }
}

TEST_F(EnvTest, TextIsTrimmedAndFallsBackWhenEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string_view> value;
        std::string_view text;
        std::string_view orDefault;  // fallback "dflt"
    };
    const Case cases[] = {
        {"unset", std::nullopt, "", "dflt"},
        {"empty", "", "", "dflt"},
        {"spaces only", " \t\u00A0 ", "", "dflt"},
        {"padded", "  9090\n", "9090", "9090"},
        {"inner space kept", " a b ", "a b", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setVar(c.value);
        // The raw reader must return the padding untouched, and gives "" for unset as well as for
        // empty.
        EXPECT_EQ(envUntrimmed(kVar), c.value.value_or(""));
        EXPECT_EQ(envText(kVar), c.text);
        EXPECT_EQ(envOrDefault(kVar, "dflt"), c.orDefault);
    }
}

TEST_F(EnvTest, IntegersFallBackSilently) {
    // No row that should be readable has the value 5000, so a fallback cannot pass for a
    // successful read.
    constexpr std::int64_t kFallback = 5000;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::optional<std::string_view> value;
        std::int64_t want;
    };
    // The two limits of std::int64_t read as themselves, and one step beyond either falls back
    // instead of wrapping or clamping. "007" is 7 because the base is fixed at ten, and "0x10" is
    // refused because reading stops at the x.
    const Case cases[] = {
        {std::nullopt, kFallback},
        {"", kFallback},
        {"   ", kFallback},
        {"100", 100},
        {" 100\t", 100},
        {"\u00A0100\u3000", 100},
        {"+7", 7},
        {"-7", -7},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", kFallback},
        {"-9223372036854775809", kFallback},
        {"abc", kFallback},
        {"12abc", kFallback},
        {"1 2", kFallback},
        {"4.5", kFallback},
        {"1e3", kFallback},
        {"0x10", kFallback},
        {"1_000", kFallback},
        {"+", kFallback},
        {"-", kFallback},
        {"+-5", kFallback},
        {"--5", kFallback},
        {"++5", kFallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
        setVar(c.value);
        EXPECT_EQ(envInt64(kVar, kFallback), c.want);
    }
}

TEST_F(EnvTest, FlagsEqualTrueIgnoringCase) {
    struct Case {
        std::optional<std::string_view> value;
        bool trimmed;
        bool untrimmed;
    };
    // The padded rows are where the two flags part: " TRUE " matches once trimmed, but the raw
    // text is longer than "true".
    const Case cases[] = {
        {std::nullopt, false, false},
        {"", false, false},
        {"true", true, true},
        {"TRUE", true, true},
        {"TrUe", true, true},
        {" TRUE ", true, false},
        {" true", true, false},
        {"true\n", true, false},
        {"1", false, false},
        {"yes", false, false},
        {"truee", false, false},
        {"tru", false, false},
        {"false", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
        setVar(c.value);
        EXPECT_EQ(envFlagTrimmed(kVar), c.trimmed);
        EXPECT_EQ(envFlagUntrimmed(kVar), c.untrimmed);
    }
}

}  // namespace
}  // namespace wgk::config
