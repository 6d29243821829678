/*
 * Checks that Params turns each kind of argument into the right text or NULL, and that it owns
 * what it was given. Results are read back through size(), isNull() and pointers().
 */
#include "postgres/params.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace wgk::postgres {
namespace {

TEST(Params, EachOverloadSendsTheExpectedText) {
    std::string owned = "owned";
    Params p;
    p.add("literal")  // must stay text, not turn into a bool
        .add(owned)
        .add(std::string_view("view"))
        .add(true)
        .add(false)
        .add(42)
        .add(std::int64_t{-7})
        .add(std::numeric_limits<std::int64_t>::min())
        .add(std::numeric_limits<std::uint64_t>::max())
        .add(std::optional<std::string_view>("some"))
        .add(std::optional<std::string_view>())
        .addNull()
        .add("");

    struct Want {
        bool isNull;
        const char* text;
    };
    // One row per add above, in the same order. The 64-bit limits are the longest integers, 20
    // characters each, and must come out whole.
    const Want want[] = {
        {false, "literal"},
        {false, "owned"},
        {false, "view"},
        {false, "true"},
        {false, "false"},
        {false, "42"},
        {false, "-7"},
        {false, "-9223372036854775808"},
        {false, "18446744073709551615"},
        {false, "some"},
        {true, ""},
        {true, ""},
        {false, ""},  // an empty string is not NULL
    };
    // ASSERT rather than EXPECT, because the loop indexes want by the size of p.
    ASSERT_EQ(p.size(), std::size(want));
    const auto ptrs = p.pointers();
    for (std::size_t i = 0; i < p.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.isNull(i), want[i].isNull);
        EXPECT_EQ(ptrs[i] == nullptr, want[i].isNull);
        if (!want[i].isNull) {
            EXPECT_STREQ(ptrs[i], want[i].text);
        }
    }
}

TEST(Params, CopiesValuesSoTemporariesAreSafe) {
    Params p;
    {
        std::string temp = "short-lived";
        p.add(std::string_view(temp));
        // Had add() kept only a view, this would change or invalidate the stored text.
        temp.assign("overwritten");
    }
    EXPECT_STREQ(p.pointers()[0], "short-lived");
}

}  // namespace
}  // namespace wgk::postgres
