/*
 * Runs requestDeviceID() on requests that name a device in the header, the query, the body value
 * or nowhere, and checks which one wins. A source that is blank after trimming counts as absent.
 */
#include "http/device_id.hpp"

#include <gtest/gtest.h>

namespace wgk::http {
namespace {

TEST(RequestDeviceId, HeaderThenQueryThenBody) {
    struct Case {
        const char* name;
        const char* header;  // nullptr: absent
        const char* target;
        const char* body;
        const char* want;
    };
    // Decoding comes before trimming: "%20a+b%20" becomes " a b " and then "a b", while
    // "%C2%A0%09" is a no-break space and a tab, hence blank.
    const Case cases[] = {
        {"header wins", " dev-h ", "/x?deviceId=q", "b", "dev-h"},
        {"blank header falls to query", "   ", "/x?deviceId=abc", "xyz", "abc"},
        {"unicode white space trimmed", "\u00A0dev-h\u3000", "/x", "", "dev-h"},
        {"query decoded and trimmed", nullptr, "/x?deviceId=%20a+b%20", "", "a b"},
        {"first query value", nullptr, "/x?deviceId=one&deviceId=two", "", "one"},
        {"blank query falls to body", nullptr, "/x?deviceId=%C2%A0%09", "b", "b"},
        {"body last", nullptr, "/x", " body ", "body"},
        {"none", nullptr, "/x", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h;
        // Added in lower case on purpose of the lookup: the code asks for "X-Device-Id", and names
        // compare without regard to case.
        if (c.header) h.add("x-device-id", c.header);
        Request req("GET", c.target, std::move(h));
        EXPECT_EQ(requestDeviceID(req, c.body), c.want);
    }
}

}  // namespace
}  // namespace wgk::http
