#include "authclient/address.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "base/text.hpp"

namespace wgk::authclient {

namespace {

struct IP {
    bool v4 = false;
    std::array<std::uint8_t, 16> bytes{};  // v4 uses the first 4
};

std::optional<IP> parseIp(std::string_view text) {
    // inet_pton refuses zones, leading zeros in IPv4 and every other spelling we must refuse.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // The size check above leaves room for the terminator, which inet_pton needs and a string_view
    // does not promise.
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IP ip;
    if (::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
        ip.v4 = true;
        return ip;
    }
    if (::inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
        std::memset(ip.bytes.data() + 4, 0, 12);
        ip.v4 = true;
    }
    return ip;
}

bool isPrivateIp(const IP& ip) {
    const auto& b = ip.bytes;
    if (ip.v4) {
        // The 0xf0 mask accepts second bytes 16 to 31: 20 & 0xf0 is 16, while 32 & 0xf0 is 32.
        return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    }
    bool loopback = b[15] == 1;
    for (int i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
    return loopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// The host of "host:port" or "[host]:port"; nullopt when text is not of that form.
std::optional<std::string_view> splitHost(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']' || host.find(']') != host.size() - 1) return std::nullopt;
        return host.substr(1, host.size() - 2);
    }
    // A second colon means a bare IPv6 address, whose last group must not be cut off as a port.
    // The caller then uses the whole text.
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    if (text.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
}

}  // namespace

std::string normalizeBaseURL(std::string_view address) {
    std::string_view s = base::trimAsciiSpace(address);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // Blank input, or slashes alone, gives an empty string instead of a bare scheme.
    if (s.empty()) return {};
    if (base::startsWithIgnoringAsciiCase(s, "http://") ||
        base::startsWithIgnoringAsciiCase(s, "https://")) {
        return std::string(s);
    }
    return (isPrivateHost(s) ? "http://" : "https://") + std::string(s);
}

bool isPrivateHost(std::string_view text) {
    std::string_view host = splitHost(text).value_or(text);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    const std::string lower = base::toLowerAscii(host);
    if (lower == "localhost" || lower.ends_with(".local")) return true;
    // Names are not resolved: one that is neither matched above nor an IP address counts as
    // public.
    const auto ip = parseIp(lower);
    return ip && isPrivateIp(*ip);
}

std::optional<std::string> canonicalIp(std::string_view text) {
    const auto ip = parseIp(text);
    if (!ip) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    if (ip->v4) {
        std::snprintf(
            buf, sizeof buf, "%u.%u.%u.%u", ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]);
        return std::string(buf);
    }
    // Written by hand: inet_ntop prints the deprecated IPv4-compatible form ("::1.2.3.4").
    std::uint16_t groups[8];
    // Bytes are in network order, high byte first: 0x20 and 0x01 give 0x2001.
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(ip->bytes[2 * i] << 8 | ip->bytes[2 * i + 1]);
    int bestStart = -1;
    int bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equally long zero runs.
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;  // a single zero group is never compressed
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own increment steps past the last zero: a run of 3 from group 4 sets i to
            // 6, then 7.
            i += bestLen - 1;
            continue;
        }
        // No separator at the start or right after "::". Groups 1 0 0 2 0 0 0 3 give "1:0:0:2::3".
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

}  // namespace wgk::authclient
