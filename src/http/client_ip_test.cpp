/*
 * Checks how the trusted proxy list is parsed and how a client address is then chosen from the
 * peer and the X-Forwarded-For header. The parsing tests turn comma-separated text into networks
 * and probe each with contains(). The clientIP tests pass such a list along with a request built
 * by hand, where setRemote() takes the place of a connected socket, and compare the address that
 * comes back as text.
 */
#include "http/client_ip.hpp"

#include <gtest/gtest.h>

namespace wgk::http {
namespace {

TEST(ParseTrustedProxies, AcceptsAddressesAndRangesAndNamesTheBadEntry) {
    auto nets = parseTrustedProxies("10.0.0.0/8, 192.0.2.10 ,, 2001:db8::/32");
    ASSERT_TRUE(nets.has_value());
    ASSERT_EQ(nets->size(), 3u);
    EXPECT_TRUE((*nets)[0].contains("10.200.1.1"));
    EXPECT_TRUE((*nets)[1].contains("192.0.2.10"));
    EXPECT_FALSE((*nets)[1].contains("192.0.2.11"));
    EXPECT_TRUE((*nets)[2].contains("2001:db8:ffff::1"));
    EXPECT_FALSE((*nets)[2].contains("10.0.0.1"));

    // A text with no entries is a valid, empty list and not an error.
    EXPECT_TRUE(parseTrustedProxies("")->empty());
    EXPECT_TRUE(parseTrustedProxies(" , ")->empty());

    const std::pair<const char*, const char*> bad[] = {
        {"10.0.0.0/33", "\"10.0.0.0/33\""},
        {"proxy.local", "\"proxy.local\""},
        {"10.0.0.1, fe80::1%eth0", "\"fe80::1%eth0\""},
        {"a\tb", "\"a\\tb\""},
        {"10.0.0.0/", "\"10.0.0.0/\""},
        {"10.0.0.0/+8", "\"10.0.0.0/+8\""},
    };
    for (const auto& [text, quoted] : bad) {
        SCOPED_TRACE(text);
        auto r = parseTrustedProxies(text);
        // The loop may go on only after a failure, because error() must not be read from a result
        // that holds a value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  std::string("TRUSTED_PROXIES entry ") + quoted +
                      " is neither an IP address nor a CIDR range");
    }
}

TEST(ParseTrustedProxies, MappedAddressMatchesItsIPv4Peer) {
    // An IPv4-mapped IPv6 entry stands for the IPv4 host, so both spellings of that peer match it.
    auto nets = parseTrustedProxies("::ffff:192.0.2.10");
    ASSERT_TRUE(nets.has_value());
    EXPECT_TRUE((*nets)[0].contains("192.0.2.10"));
    EXPECT_TRUE((*nets)[0].contains("::ffff:192.0.2.10"));
}

TEST(ClientIp, WalksForwardedHopsFromTheServerOutward) {
    const auto trusted = *parseTrustedProxies("10.0.0.0/8");
    struct Case {
        const char* name;
        const char* peer;
        const char* forwarded;  // nullptr: no header
        const char* want;
    };
    const Case cases[] = {
        {"untrusted peer ignores header", "192.0.2.7", "198.51.100.4", "192.0.2.7"},
        {"trusted peer, no header", "10.0.0.1", nullptr, "10.0.0.1"},
        {"nearest untrusted hop", "10.0.0.1", "198.51.100.4, 10.0.0.5", "198.51.100.4"},
        {"not the leftmost", "10.0.0.1", "198.51.100.4, 203.0.113.9", "203.0.113.9"},
        {"damaged first piece stops", "10.0.0.1", "garbage, 10.0.0.5", "10.0.0.1"},
        {"all trusted gives leftmost", "10.0.0.1", "10.0.0.7, 10.0.0.5", "10.0.0.7"},
        {"empty piece stops", "10.0.0.1", "198.51.100.4,,10.0.0.5", "10.0.0.1"},
        {"canonical IPv6", "10.0.0.1", "2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"mapped hop as IPv4", "10.0.0.1", "::ffff:198.51.100.4", "198.51.100.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h;
        if (c.forwarded) h.add("X-Forwarded-For", c.forwarded);
        Request req("GET", "/", std::move(h));
        req.setRemote(c.peer, 1234);
        EXPECT_EQ(clientIP(req, trusted), c.want);
    }
}

TEST(ClientIp, ReadsOnlyTheFirstForwardedLine) {
    const auto trusted = *parseTrustedProxies("10.0.0.0/8");
    Headers h;
    h.add("X-Forwarded-For", "10.0.0.5");
    h.add("X-Forwarded-For", "198.51.100.4");
    Request req("GET", "/", std::move(h));
    req.setRemote("10.0.0.1", 1234);
    EXPECT_EQ(clientIP(req, trusted), "10.0.0.5");
}

}  // namespace
}  // namespace wgk::http
