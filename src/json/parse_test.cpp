/*
 * Table-driven tests of parseOne: it reads the first JSON value of a body and ignores whatever
 * follows, while a body without a complete first value fails with kInvalid.
 */
#include "json/parse.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace wgk::json {
namespace {

TEST(ParseOne, ReadsOnlyTheFirstValue) {
    struct Case {
        const char* name;
        std::string_view body;
        std::string_view want;  // the value serialised
    };
    // What follows the value need not even be UTF-8. The body 123abc gives 123, because the number
    // ends at the first byte that cannot belong to it.
    const Case cases[] = {
        {"object then garbage", R"({"a":1} garbage {)", R"({"a":1})"},
        {"two objects", R"({"a":1}{"b":2})", R"({"a":1})"},
        {"invalid bytes after", "[1]\xff\xfe", "[1]"},
        {"number at end of body", "42", "42"},
        {"number then letters", "123abc", "123"},
        {"literal then more", "true false", "true"},
        {"string then text", R"("s"x)", R"("s")"},
        {"white space around", "  \n{\"a\":[1,2]}  \n", R"({"a":[1,2]})"},
        {"exact duplicate keeps the last", R"({"a":1,"a":2})", R"({"a":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parseOne(c.body);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(bjson::serialize(*v), c.want);
    }
}

TEST(ParseOne, RejectsEmptyAndBrokenBodies) {
    // White space alone counts as empty, and a value cut short, such as tru or [1, is an error
    // rather than a partial result.
    const std::string_view bodies[] = {
        "", "   \n", "{", R"({"a":)", "[1,", "tru", "nul", R"({"a"})", "}"};
    for (auto body : bodies) {
        SCOPED_TRACE(body);
        auto v = parseOne(body);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().code(), base::Errc::kInvalid);
    }
    EXPECT_EQ(parseOne("  ").error().message(), "invalid JSON: empty body");
}

}  // namespace
}  // namespace wgk::json
