/*
 * Fuzzes the proxy list parser and the client address choice with one input cut into lines. It
 * compares no fixed outputs but checks properties that must hold for any input, partly by working
 * out the same answer through the public functions. The list is parsed first, and the other checks
 * run only if it is accepted, since they need its networks.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/testing/fuzz_check.hpp"
#include "base/text.hpp"
#include "http/client_ip.hpp"
#include "http/request.hpp"

namespace wgk::http {
namespace {

using base::testing::fuzzCheck;

// Gives at least one piece, even for empty text, and keeps empty ones: "a,,b" gives three.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::string networkAddress(const IpNetwork& net) {
    if (net.v4) {
        return asio::ip::address_v4(
                   {net.address[0], net.address[1], net.address[2], net.address[3]})
            .to_string();
    }
    return asio::ip::address_v6(net.address).to_string();
}

// True when the text has a colon but its canonical form has none, which happens only for an
// IPv4-mapped address.
bool isMappedV6(std::string_view text) {
    const auto c = canonicalAddress(text);
    return c && text.find(':') != std::string_view::npos && c->find(':') == std::string::npos;
}

void checkNetworks(std::string_view text, const std::vector<IpNetwork>& nets) {
    std::vector<std::string_view> entries;
    for (const auto piece : split(text, ',')) {
        // Drops blank entries as the parser does, so that `entries[i]` is the text `nets[i]` came
        // from.
        if (const auto entry = base::trimAsciiSpace(piece); !entry.empty())
            entries.push_back(entry);
    }
    fuzzCheck(entries.size() == nets.size(), "one network per entry");
    for (std::size_t i = 0; i < nets.size(); ++i) {
        const IpNetwork& net = nets[i];
        fuzzCheck(net.prefix >= 0 && net.prefix <= (net.v4 ? 32 : 128), "prefix fits the family");
        fuzzCheck(net.contains(networkAddress(net)), "a network contains its own address");
        // The address it was written with, unless that is an IPv4-mapped one under an IPv6
        // prefix: mapped addresses count as IPv4, which an IPv6 network never holds.
        const auto written = entries[i].substr(0, entries[i].find('/'));
        // A mapped address under /104 was stored as an IPv4 /8 and is checked; under /64 it stayed
        // IPv6 and is left out.
        if (net.v4 || !isMappedV6(written)) {
            fuzzCheck(net.contains(written), "a network contains the address it was written with");
        }
    }
}

void checkAddress(std::string_view text, const std::vector<IpNetwork>& nets) {
    const auto c = canonicalAddress(text);
    if (!c) return;
    fuzzCheck(canonicalAddress(*c) == c, "a canonical address is its own canonical form");
    for (const IpNetwork& net : nets) {
        // A mapped address and its dotted form, for instance, must get the same answer from every
        // network.
        fuzzCheck(net.contains(text) == net.contains(*c), "membership ignores the spelling");
    }
}

// Rebuilds the trust decision from contains() alone, apart from the helper clientIP uses.
// Unreadable text is not trusted.
bool trusted(const std::vector<IpNetwork>& nets, std::string_view address) {
    for (const IpNetwork& net : nets) {
        if (net.contains(address)) return true;
    }
    return false;
}

void checkClientIp(std::string_view peer,
                   const std::vector<std::string_view>& forwarded,
                   const std::vector<IpNetwork>& nets) {
    Headers headers;
    // Each value becomes a header of its own, not one joined list.
    for (const auto value : forwarded) headers.add("X-Forwarded-For", value);
    Request req("GET", "/", std::move(headers));
    req.setRemote(std::string(peer), 0);
    const std::string ip = clientIP(req, nets);
    if (!trusted(nets, peer)) {
        fuzzCheck(ip == peer, "an untrusted peer is the client");
        return;
    }
    // A trusted peer comes back when a hop is unreadable, but also when the chosen hop equals it.
    // The result does not tell which, so the checks end here.
    if (ip == peer) return;
    // Otherwise a hop of the first header, canonical, and untrusted unless every hop is.
    fuzzCheck(canonicalAddress(ip) == ip, "a forwarded client address is canonical");
    bool listed = false;
    bool allTrusted = true;
    // Trimmed and put in canonical form as clientIP does, so a hop matches whatever its spelling
    // or spacing.
    for (const auto hop : split(forwarded.empty() ? "" : forwarded.front(), ',')) {
        listed = listed || canonicalAddress(base::trimAsciiSpace(hop)) == ip;
        allTrusted = allTrusted && trusted(nets, base::trimAsciiSpace(hop));
    }
    fuzzCheck(listed, "a forwarded client address is one of the hops");
    // When all hops are trusted, clientIP falls back to the leftmost one, so a trusted result is
    // right in that case only.
    fuzzCheck(allTrusted || !trusted(nets, ip), "the client is not a trusted proxy");
}

}  // namespace
}  // namespace wgk::http

// Lines: the trusted-proxy list, the peer address, then one X-Forwarded-For value per line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::http;
    using wgk::base::testing::fuzzCheck;
    // Even an empty input gives one line, so `lines[0]` exists.
    const auto lines = split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
    const auto nets = parseTrustedProxies(lines[0]);
    if (!nets) {
        fuzzCheck(nets.error().code() == wgk::base::Errc::kInvalid, "list errors are kInvalid");
        return 0;
    }
    checkNetworks(lines[0], *nets);
    // The list line is tried as an address too, which has an effect when it holds just one.
    for (const auto line : lines) checkAddress(line, *nets);
    if (lines.size() < 2) return 0;
    // With exactly two lines the range is empty, and the request carries no X-Forwarded-For at
    // all.
    checkClientIp(lines[1], {lines.begin() + 2, lines.end()}, *nets);
    return 0;
}
