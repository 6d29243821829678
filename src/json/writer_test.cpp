/*
 * Checks string escaping and the comma placement of Writer against exact output. The escaping
 * table covers HTML characters, controls and malformed UTF-8; the Writer tests cover nesting and
 * reuse after take.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace wgk::json {
namespace {

std::string escaped(std::string_view s) {
    std::string out;
    appendEscaped(out, s);
    return out;
}

TEST(AppendEscaped, EscapesForHtmlAndReplacesInvalidUtf8) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"plain", "hello", R"("hello")"},
        {"empty", "", R"("")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"newline, return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        {"backspace and form feed", "\b\f", R"("\u0008\u000c")"},
        {"other controls", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"delete stays", "\x7f", "\"\x7f\""},
        {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"multibyte kept", "é日本😀", "\"é日本😀\""},
        {"replacement character kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
        {"byte never valid", "\xff", R"("\ufffd")"},
        {"truncated sequence, one per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
        {"truncated then ascii", "\xE2\x82x", R"("\ufffd\ufffdx")"},
        {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
        {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        {"surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"largest code point kept", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped(c.in), c.want);
    }
}

TEST(AppendEscaped, Appends) {
    // The text already in the string must survive, since Writer appends to one buffer throughout.
    std::string out = "x:";
    appendEscaped(out, "<");
    EXPECT_EQ(out, R"(x:"\u003c")");
}

TEST(Writer, PlacesCommasAcrossNesting) {
    Writer w;
    w.beginObject();
    w.key("id");
    w.string("a<b");
    w.plainKey("order");
    // The smallest int64, the longest number integer has to write.
    w.integer(-9223372036854775807LL - 1);
    w.key("isDeleted");
    w.boolean(false);
    w.key("none");
    w.null();
    w.plainKey("items");
    // Mixes empty containers, a number and raw JSON as siblings: a closing bracket must ask for a
    // comma before the next element, and an opening one must not.
    w.beginArray();
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.integer(0);
    w.raw(R"({"pre":1})");
    w.endArray();
    w.key("empty");
    w.beginArray();
    w.endArray();
    // A quote inside a key shows that key escapes, which plainKey does not do.
    w.key("k\"");
    w.boolean(true);
    w.endObject();
    EXPECT_EQ(w.str(),
              R"({"id":"a\u003cb","order":-9223372036854775808,"isDeleted":false,"none":null,)"
              R"("items":[{},[],0,{"pre":1}],"empty":[],"k\"":true})");
}

TEST(Writer, TakeStartsAFreshDocument) {
    Writer w;
    w.beginArray();
    w.integer(1);
    w.endArray();
    EXPECT_EQ(w.take(), "[1]");
    // The second array must come out as [2], without the first one's text and without a leading
    // comma.
    EXPECT_EQ(w.str(), "");
    w.beginArray();
    w.integer(2);
    w.endArray();
    EXPECT_EQ(w.take(), "[2]");
}

}  // namespace
}  // namespace wgk::json
