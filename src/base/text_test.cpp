/*
 * Checks the trims and the ASCII case helpers with tables of named rows, each traced by name so
 * that a failure says which input broke. The rows concentrate on the edges: characters just
 * outside a class, embedded NULs, broken UTF-8, and input that is empty or nothing but white
 * space. Two tests go beyond tables, one checking where the returned views point and one going
 * through every byte value.
 */
#include "base/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace wgk::base {
namespace {

using namespace std::string_view_literals;

struct TrimCase {
    const char* name;
    std::string_view in;
    std::string_view want;
};

// The same inputs through all three trims show where their white space sets part.
TEST(Trim, EachRemovesOnlyItsOwnWhiteSpace) {
    // One input with an expected result for each trim, so a row shows directly where they differ.
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view spaceTab;
        std::string_view ascii;
        std::string_view unicode;
    };
    // For " \n x \n " the space-and-tab trim takes the outer blanks and stops at the line feeds,
    // while the other two go on to "x". The NUL rows need the sv suffix: a view built from a plain
    // literal would end at the first NUL.
    const Case cases[] = {
        {"space and tab", " \tx y\t ", "x y", "x y", "x y"},
        {"line breaks", "\r\nx\n\r", "\r\nx\n\r", "x", "x"},
        {"vertical tab and form feed", "\v\fx\f\v", "\v\fx\f\v", "x", "x"},
        {"blank inside a line break", " \n x \n ", "\n x \n", "x", "x"},
        {"no-break space", "\u00A0x\u00A0", "\u00A0x\u00A0", "\u00A0x\u00A0", "x"},
        {"ideographic space", "\u3000 x \u3000", "\u3000 x \u3000", "\u3000 x \u3000", "x"},
        {"NUL is not white space", "\0 x \0"sv, "\0 x \0"sv, "\0 x \0"sv, "\0 x \0"sv},
        {"other control bytes stay", "\x1Fx\x7F", "\x1Fx\x7F", "\x1Fx\x7F", "\x1Fx\x7F"},
        {"inner white space kept", " a \t\n b ", "a \t\n b", "a \t\n b", "a \t\n b"},
        {"only white space", " \t\r\n", "\r\n", "", ""},
        {"empty", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimSpaceTab(c.in), c.spaceTab);
        EXPECT_EQ(trimAsciiSpace(c.in), c.ascii);
        EXPECT_EQ(trimUnicodeSpace(c.in), c.unicode);
    }
}

TEST(Trim, UnicodeSpaceCoversWhiteSpaceCodePointsOnly) {
    // The byte C2 begins the forms of U+0085 and U+00A0, and A0 ends the latter. Alone or next to
    // a space neither makes a full form, so trimming stops there and even the spaces behind them
    // stay.
    const TrimCase cases[] = {
        {"ascii", " \t\n\v\f\rx y\r\n", "x y"},
        {"next line and no-break space", "\u0085\u00A0x\u00A0\u0085", "x"},
        {"ogham, en quad, hair space", "\u1680\u2000\u200Ax", "x"},
        {"every space of U+2000..U+200A",
         "\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009x",
         "x"},
        {"separators", "x\u2028\u2029", "x"},
        {"narrow, math and ideographic spaces", "\u202F\u205Fx\u3000", "x"},
        {"inner spaces kept", " a \u3000 b ", "a \u3000 b"},
        {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
        {"byte order mark is not white space", "\uFEFFx", "\uFEFFx"},
        {"mongolian vowel separator is not white space", "\u180Ex", "\u180Ex"},
        {"invalid byte stops trimming", "\xC2 x \xA0", "\xC2 x \xA0"},
        {"a lone lead byte is kept", "x\xC2", "x\xC2"},
        {"only spaces", " \u3000\t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimUnicodeSpace(c.in), c.want);
    }
}

TEST(Trim, ResultIsAViewIntoTheArgument) {
    // A named string keeps the characters alive while the views point into it.
    const std::string text = "  abc\t";
    const std::string_view view = text;
    for (const std::string_view got :
         {trimSpaceTab(view), trimAsciiSpace(view), trimUnicodeSpace(view)}) {
        EXPECT_EQ(got, "abc");
        // Comparing addresses shows that nothing was copied: the result starts two bytes in, just
        // past the leading spaces.
        EXPECT_EQ(got.data(), text.data() + 2);
    }
}

TEST(SpaceClasses, AgreeWithTheTrims) {
    // Covers all 256 byte values, including those that are negative where char is signed.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        SCOPED_TRACE(i);
        // The expected set is spelled out again here, so the check does not lean on the function
        // it tests.
        const bool ascii = std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
        EXPECT_EQ(isAsciiSpace(c), ascii);
        EXPECT_EQ(isSpaceOrTab(c), c == ' ' || c == '\t');
        // A one-byte view is trimmed to nothing exactly when that byte is white space, which ties
        // the trim to the predicate.
        EXPECT_EQ(trimAsciiSpace(std::string_view(&c, 1)).empty(), ascii);
    }
}

TEST(AsciiCase, FoldsOnlyAToZ) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view want;
    };
    // @ and [ stand just outside A-Z and ` and { just outside a-z, so a range off by one would
    // change them. U+212A, the Kelvin sign, lowers to k under Unicode rules but must stay here.
    const Case cases[] = {
        {"letters", "Hello WORLD", "hello world"},
        {"digits and punctuation stay", "A-1_@[`{Z", "a-1_@[`{z"},
        {"non-ASCII bytes stay", "\u00C4\u212A", "\u00C4\u212A"},
        {"NUL kept", "A\0B"sv, "a\0b"sv},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toLowerAscii(c.in), c.want);
    }
    EXPECT_EQ(toLowerAscii('Q'), 'q');
    // A byte above 0x7F goes through the single-character overload unchanged.
    EXPECT_EQ(toLowerAscii('\xC4'), '\xC4');
}

TEST(AsciiCase, EqualsAndStartsWithIgnoringCase) {
    struct Case {
        const char* name;
        std::string_view a;
        std::string_view b;
        bool equals;
        bool startsWith;
    };
    // @ and ` differ by 0x20, just as A and a do, and so do [ and {. A comparison that simply
    // ignored that bit would call them equal, and these rows would catch it.
    const Case cases[] = {
        {"same", "Content-Length", "Content-Length", true, true},
        {"case differs", "content-LENGTH", "Content-Length", true, true},
        {"prefix only", "Content-Length", "content", false, true},
        {"longer prefix", "Con", "Content", false, false},
        {"different letter", "Date", "Data", false, false},
        {"@ is not `", "@", "`", false, false},
        {"[ is not {", "[", "{", false, false},
        {"non-ASCII must match exactly", "\u00C4x", "\u00E4x", false, false},
        {"Kelvin sign is not k", "\u212A", "k", false, false},
        {"NUL compared as a byte", "a\0b"sv, "A\0B"sv, true, true},
        {"empty prefix", "abc", "", false, true},
        {"both empty", "", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equals);
        // Equality must hold in both directions; the prefix test has no such symmetry and runs one
        // way only.
        EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equals);
        EXPECT_EQ(startsWithIgnoringAsciiCase(c.a, c.b), c.startsWith);
    }
}

}  // namespace
}  // namespace wgk::base
