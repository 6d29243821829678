/*
 * Checks parsing, serialising and forwarding of cookies through the public functions alone. Most
 * tests are tables of header text with the expected result, and SCOPED_TRACE names the row that
 * failed. The serialiser tests mostly parse first and write afterwards, so they pin down both
 * directions at once. One test fills a Cookie by hand to reach bytes the parser would refuse in a
 * value.
 */
#include "authclient/cookie.hpp"

#include <gtest/gtest.h>

#include "http/headers.hpp"

namespace wgk::authclient {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// The auth service forwards straight into its reply's headers.
static_assert(HeaderSink<http::Headers>);

// Stands in for real headers. It stores copies, because the text ForwardCookies passes lives only
// for one turn of its loop.
struct RecordingSink {
    std::vector<std::pair<std::string, std::string>> added;
    void add(std::string_view name, std::string_view value) { added.emplace_back(name, value); }
};

TEST(ParseSetCookie, ReadsEveryAttribute) {
    const std::string header =
        "auth_session=abc123; Path=/; Domain=.example.com; "
        "Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=3600; Secure; HttpOnly; "
        "SameSite=Strict; Partitioned; Priority=High";
    auto c = parseSetCookie(header);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "auth_session");
    EXPECT_EQ(c->value, "abc123");
    EXPECT_FALSE(c->quoted);
    EXPECT_EQ(c->path, "/");
    EXPECT_EQ(c->domain, "example.com");
    EXPECT_EQ(c->rawExpires, "Wed, 21 Oct 2037 07:28:00 GMT");
    ASSERT_TRUE(c->expires);
    EXPECT_EQ(*c->expires, sys_days{2037y / 10 / 21} + 7h + 28min);
    // Compares the optional directly, so a missing Max-Age fails here as well as a wrong one.
    EXPECT_EQ(c->maxAge, 3600);
    EXPECT_TRUE(c->secure);
    EXPECT_TRUE(c->httpOnly);
    EXPECT_EQ(c->sameSite, SameSite::kStrict);
    EXPECT_EQ(c->unparsed, (std::vector<std::string>{"Partitioned", "Priority=High"}));
    EXPECT_EQ(c->raw, header);
}

// Covers spaces around the name, the "=" and the quoted value, attribute names in any case, and a
// negative age.
TEST(ParseSetCookie, ReadsAttributesLeniently) {
    auto c =
        parseSetCookie(R"(  sid = "quoted value"  ;path=/app;SAMESITE=lax;max-age=-5;httponly)");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "sid");
    EXPECT_EQ(c->value, "quoted value");
    EXPECT_TRUE(c->quoted);
    EXPECT_EQ(c->path, "/app");
    EXPECT_EQ(c->sameSite, SameSite::kLax);
    EXPECT_EQ(c->maxAge, 0);  // any non-positive age deletes now
    EXPECT_TRUE(c->httpOnly);
    EXPECT_FALSE(c->secure);

    // Three attributes with unusable values must not cost the cookie itself. Only Expires keeps
    // its text in a field of its own.
    auto odd = parseSetCookie("a=b; Max-Age=soon; SameSite=sometimes; Expires=never");
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->maxAge);
    EXPECT_EQ(odd->sameSite, SameSite::kUnset);
    EXPECT_FALSE(odd->expires);
    EXPECT_EQ(odd->rawExpires, "never");
}

TEST(ParseSetCookie, ReadsTheDateFormsServersSend) {
    // All four forms must give this same instant. Between them they cover a two-digit year,
    // hyphens, a one-digit day after two spaces, and the year placed last. The weekday and zone
    // words add nothing to the result.
    const auto want = sys_days{1994y / 11 / 6} + 8h + 49min + 37s;
    for (std::string_view date : {"Sun, 06 Nov 1994 08:49:37 GMT",
                                  "Sunday, 06-Nov-94 08:49:37 GMT",
                                  "Sun Nov  6 08:49:37 1994",
                                  "Sun, 06-Nov-1994 08:49:37 UTC"}) {
        SCOPED_TRACE(date);
        auto c = parseSetCookie("a=b; Expires=" + std::string(date));
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->expires);
        EXPECT_EQ(*c->expires, want);
    }
    // Each row fails at a different point: a day the month does not have, an hour above 23, no
    // time at all, and a year below 1601.
    for (std::string_view bad : {"Sun, 31 Feb 2030 08:49:37 GMT",
                                 "Sun, 06 Nov 1994 25:49:37 GMT",
                                 "06 Nov 1994",
                                 "Mon, 01 Jan 1600 00:00:00 GMT"}) {
        SCOPED_TRACE(bad);
        auto c = parseSetCookie("a=b; Expires=" + std::string(bad));
        // The cookie is still accepted; a bad date only leaves expires empty.
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->expires);
    }
}

TEST(ParseSetCookie, RefusesBadNamesAndValues) {
    // In order: no "=" in the first two, an empty name, a space and a separator in the name, then
    // a stray quote, a backslash, a control byte and non-ASCII bytes in the value.
    for (std::string_view header : {"",
                                    "novalue",
                                    "=abc",
                                    "bad name=x",
                                    "a(b)=x",
                                    "a=b\"c",
                                    "a=b\\c",
                                    "a=\x01",
                                    "a=caf\xc3\xa9"}) {
        SCOPED_TRACE(header);
        EXPECT_FALSE(parseSetCookie(header));
    }
    EXPECT_TRUE(parseSetCookie("a="));  // an empty value is a valid cookie (a deletion)
}

TEST(SerializeCookie, WritesTheStandardForm) {
    struct Case {
        const char* name;
        std::string_view header;
        std::string_view want;
    };
    // The output order is fixed by the serialiser, not by the input: the first row sends Secure
    // before HttpOnly and gets them back the other way round. In the last row the parser takes off
    // one dot, and the one that remains makes the domain invalid.
    const Case cases[] = {
        {"all attributes",
         "auth_session=abc; path=/; domain=.example.com; expires=Sunday, 06-Nov-94 08:49:37 GMT; "
         "max-age=60; secure; httponly; samesite=none; Partitioned",
         "auth_session=abc; Path=/; Domain=example.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT; "
         "Max-Age=60; HttpOnly; Secure; SameSite=None; Partitioned"},
        {"deletion",
         "auth_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
         "auth_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
        {"quoted value stays quoted", R"(a="b")", R"(a="b")"},
        {"space in value is quoted", "a=b c", R"(a="b c")"},
        {"unreadable expiry left out", "a=b; Expires=never", "a=b"},
        {"bad domain left out", "a=b; Domain=ex ample.com", "a=b"},
        {"domain with two leading dots left out", "a=b; Domain=..example.com", "a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseSetCookie(c.header);
        ASSERT_TRUE(parsed);
        // serializeCookie returns an optional, so a refusal also shows up as a mismatch here.
        EXPECT_EQ(serializeCookie(*parsed), std::string(c.want));
    }
}

TEST(SerializeCookie, NeverWritesBytesThatBreakTheHeader) {
    Cookie c;
    c.name = "sid";
    // Dropping CR and LF joins the two halves into one value. The space after the colon stays, and
    // that space is why the expected text has quotes.
    c.value = "ab\r\nSet-Cookie: evil=1";
    // The semicolon goes together with the line break, so "Domain=evil" ends up as part of the
    // path and does not become an attribute.
    c.path = "/x;\r\nDomain=evil";
    // The first entry holds a line break and is left out whole; the second is clean ASCII and is
    // written.
    c.unparsed = {"Priority=High\r\nX: y", "Partitioned"};
    auto text = serializeCookie(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(*text, "sid=\"abSet-Cookie: evil=1\"; Path=/xDomain=evil; Partitioned");

    // A bad name refuses the whole cookie, where bad bytes in the value are merely dropped.
    c.name = "bad name";
    EXPECT_FALSE(serializeCookie(c));
}

// Unknown attributes holding bytes a header cannot carry are left out whole: with those bytes
// dropped they would read as attributes that change the cookie.
TEST(SerializeCookie, UnknownAttributesNeverTurnIntoKnownOnes) {
    struct Case {
        const char* name;
        std::string_view header;
        std::string_view want;
    };
    // Some literals are split in two because a hex escape takes in every hex digit after it: the
    // "A" of "Age" and the "a" of "ain" would otherwise be read as part of the byte before them.
    const Case cases[] = {
        {"control byte in Max-Age",
         "a=b; Max-\x13\x13"
         "Age=0",
         "a=b"},
        {"control byte in a Max-Age value", "a=b; Max-Age=\x01 5", "a=b"},
        {"control byte in Secure", "a=b; Sec\x7fure", "a=b"},
        {"non-ASCII byte in Domain",
         "a=b; Dom\xc3\xa9"
         "ain=evil.test",
         "a=b"},
        {"plain unknown attribute kept",
         "a=b; Priority=High; Max-Age=x",
         "a=b; Priority=High; Max-Age=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseSetCookie(c.header);
        ASSERT_TRUE(parsed);
        const auto text = serializeCookie(*parsed);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.want);
        // Reads the output again as a browser would. maxAge, secure and domain must match the
        // first parse, which shows that no unknown attribute has become a known one on the way.
        const auto back = parseSetCookie(*text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->maxAge, parsed->maxAge);
        EXPECT_EQ(back->secure, parsed->secure);
        EXPECT_EQ(back->domain, parsed->domain);
    }
}

TEST(ForwardCookies, AddsOneHeaderPerCookieInOrder) {
    // The middle header has a space in its name and is skipped, which leaves two cookies.
    std::vector<Cookie> cookies = parseSetCookies(
        {"auth_session=s1; Path=/; HttpOnly", "bad name=x", "csrf=t2; Path=/; SameSite=Strict"});
    ASSERT_EQ(cookies.size(), 2u);
    Cookie unserialisable;
    unserialisable.name = "";
    // An empty name is not a valid token. Placed between the two good cookies, it shows that a
    // refusal skips one entry and does not end the loop. The size check above makes begin() + 1 a
    // valid position.
    cookies.insert(cookies.begin() + 1, unserialisable);

    RecordingSink sink;
    ForwardCookies(sink, cookies);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Set-Cookie", "auth_session=s1; Path=/; HttpOnly"},
        {"Set-Cookie", "csrf=t2; Path=/; SameSite=Strict"},
    };
    EXPECT_EQ(sink.added, want);
}

}  // namespace
}  // namespace wgk::authclient
