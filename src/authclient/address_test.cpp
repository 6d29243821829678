/*
 * Checks the three address helpers against tables of inputs and expected results. A loop feeds
 * each row to the helper under a trace label. EXPECT_EQ does not end the test, so one run reports
 * all the failing rows.
 */
#include "authclient/address.hpp"

#include <gtest/gtest.h>

namespace wgk::authclient {
namespace {

// Rows combine steps that depend on each other: in "  veyra.example.com///  " the slashes are only
// trailing once the white space is gone, and " /// " must shrink to "" without gaining a scheme.
TEST(NormalizeBaseUrl, AddsTheSchemeByHostKind) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"public name, trailing slash", "veyra.example.com/", "https://veyra.example.com"},
        {"white space and many slashes", "  veyra.example.com///  ", "https://veyra.example.com"},
        {"localhost with port", "localhost:8080", "http://localhost:8080"},
        {"private IPv4 with port", "192.168.1.20:9000", "http://192.168.1.20:9000"},
        {"bracketed IPv6 loopback with port", "[::1]:8080", "http://[::1]:8080"},
        {".local name", "veyra.local", "http://veyra.local"},
        {"public IPv4", "8.8.8.8", "https://8.8.8.8"},
        {"scheme in capitals keeps its letters", "HTTP://Veyra.Example/", "HTTP://Veyra.Example"},
        {"https kept", "https://veyra.example.com/base/", "https://veyra.example.com/base"},
        {"empty", "", ""},
        {"slashes only", " /// ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizeBaseURL(c.in), c.want);
    }
}

TEST(IsPrivateHost, KnowsLocalAndPrivateRanges) {
    struct Case {
        std::string_view host;
        bool want;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST:3000", true},
        {"printer.LOCAL", true},
        {"local", false},
        {"127.0.0.1", true},
        {"127.255.0.9:80", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.0.1", false},
        {"192.168.0.1:443", true},
        {"169.254.10.10", true},
        {"100.64.0.1", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"::1", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"fd12:3456::1", true},
        {"fc00::1", true},
        {"fe80::1", true},
        {"[fe80::1]:80", true},
        {"fe80::1%eth0", false},
        {"::ffff:10.0.0.1", true},
        {"2001:db8::1", false},
        {"veyra.example.com", false},
        {"010.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isPrivateHost(c.host), c.want);
    }
}

// Of two zero runs the longer is shortened, so 2001:db8:0:1:0:0:0:1 becomes 2001:db8:0:1::1, while
// a lone zero group stays. "::102:304" keeps its hex form because it is not IPv4-mapped.
TEST(CanonicalIp, WritesTheCanonicalForm) {
    struct Case {
        std::string_view in;
        // nullopt means the text must be rejected; surrounding white space is not trimmed here.
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::", "::"},
        {"::102:304", "::102:304"},
        {"fe80::1%eth0", std::nullopt},
        {" 203.0.113.9", std::nullopt},
        {"203.0.113.09", std::nullopt},
        {"not-an-ip", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(canonicalIp(c.in), c.want);
    }
}

}  // namespace
}  // namespace wgk::authclient
