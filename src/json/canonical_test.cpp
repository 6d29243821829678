/*
 * Pins the canonical writer to exact output bytes and its key comparison to UTF-16 order. One
 * table pairs accepted inputs with the text they must become, another lists inputs that must fail
 * with kInvalid, and the comparison is also tested directly, without a parser in between.
 */
#include "json/canonical.hpp"

#include <gtest/gtest.h>

namespace wgk::json {
namespace {

TEST(AppendCanonicalJsonTest, WritesWhatJsonStringifyWritesForSortedMembers) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view want;
    };
    // In the surrogate case the keys start with units 00E9, D83D and FF61, which is the order
    // wanted; sorting by UTF-8 bytes would swap the last two.
    const Case cases[] = {
        {"keys sorted, white space gone",
         R"( { "b" : 1 , "a" : [ 1 , true , false , null ] , "B" : 3 , "_" : 4 } )",
         R"({"B":3,"_":4,"a":[1,true,false,null],"b":1})"},
        {"nested objects sorted too, arrays keep their order",
         R"({"z":{"b":1,"a":{"d":0,"c":0}},"a":[{"y":1,"x":2},3]})",
         R"({"a":[{"x":2,"y":1},3],"z":{"a":{"c":0,"d":0},"b":1}})"},
        {"keys by UTF-16 units: a surrogate pair before U+FF61",
         "{\"\\uff61\":2,\"\\ud83d\\ude00\":1,\"\\u00e9\":0}",
         "{\"\xc3\xa9\":0,\"\xf0\x9f\x98\x80\":1,\"\xef\xbd\xa1\":2}"},
        {"prefix before the longer key", R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
        {"quote, backslash and the short escapes",
         R"(["\"\\\b\t\n\f\r"])",
         R"(["\"\\\b\t\n\f\r"])"},
        {"other controls in lower-case hex",
         R"(["\u0000\u0001\u000B\u001F"])",
         R"(["\u0000\u0001\u000b\u001f"])"},
        {"delete, slash, html characters and separators as themselves",
         R"(["\u007f\/\u003c\u003e\u0026\u2028\u2029"])",
         "[\"\x7f/<>&\xe2\x80\xa8\xe2\x80\xa9\"]"},
        {"non-ASCII as UTF-8, escaped or not",
         "[\"\\u00e9\\ud83d\\ude00\xe6\x97\xa5\"]",
         "[\"\xc3\xa9\xf0\x9f\x98\x80\xe6\x97\xa5\"]"},
        {"integers in decimal",
         "[0,-5,1700000000000,9223372036854775807,18446744073709551615]",
         "[0,-5,1700000000000,9223372036854775807,18446744073709551615]"},
        {"a bare string", R"("x")", R"("x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with text in out shows that the function appends and does not overwrite.
        std::string out = "kept:";
        ASSERT_TRUE(appendCanonicalJson(out, c.in));
        EXPECT_EQ(out, "kept:" + std::string(c.want));
    }
}

TEST(AppendCanonicalJsonTest, RefusesWhatHasNoCanonicalForm) {
    // Covers numbers that are not 64-bit integers by spelling or size, then empty, cut-off,
    // trailing and malformed text.
    const std::string_view cases[] = {
        "1.5",
        "1e3",
        "[2.0]",
        "99999999999999999999",
        "",
        "{\"a\":1",
        "{\"a\":1} x",
        "nope",
    };
    for (const auto in : cases) {
        SCOPED_TRACE(in);
        std::string out;
        const auto r = appendCanonicalJson(out, in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), base::Errc::kInvalid);
    }
}

TEST(IsBeforeInUtf16Test, OrdersLikeJavaScriptSort) {
    EXPECT_TRUE(isBeforeInUtf16("", "a"));
    EXPECT_FALSE(isBeforeInUtf16("a", "a"));
    // 'Z' is 5A and 'a' is 61: case is not folded.
    EXPECT_TRUE(isBeforeInUtf16("Z", "a"));
    // U+1F600 is D83D DE00 in UTF-16, below U+FF61, though its UTF-8 bytes sort after.
    EXPECT_TRUE(isBeforeInUtf16("\xf0\x9f\x98\x80", "\xef\xbd\xa1"));
    EXPECT_FALSE(isBeforeInUtf16("\xef\xbd\xa1", "\xf0\x9f\x98\x80"));
    // Both start with D83D, so the second units, DE00 and DE01, decide.
    EXPECT_TRUE(isBeforeInUtf16("\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81"));
}

}  // namespace
}  // namespace wgk::json
