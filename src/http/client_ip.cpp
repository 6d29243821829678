/*
 * Works out which address a request comes from when it may have passed through proxies.
 * parseTrustedProxies turns the configured list into networks, and clientIP tests the peer and the
 * X-Forwarded-For hops against them. Addresses to be tested go through parseAddress, which turns
 * IPv4-mapped IPv6 into plain IPv4, so one host matches the same networks in either spelling.
 */
#include "http/client_ip.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "base/text.hpp"
#include "json/quote.hpp"

namespace wgk::http {

namespace {

// Laid out like IpNetwork: an IPv4 address fills the first four bytes and the rest stay zero.
struct Parsed {
    bool v4;
    std::array<std::uint8_t, 16> bytes{};
};

// Plain address text only: no zone, no brackets.
std::optional<Parsed> parseAddress(std::string_view text) {
    // make_address would accept an IPv6 zone after "%", so it is refused beforehand.
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    Parsed p{};
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    if (addr.is_v4()) {
        p.v4 = true;
        const auto b = addr.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), p.bytes.begin());
    } else {
        p.v4 = false;
        p.bytes = addr.to_v6().to_bytes();
    }
    return p;
}

// Compares byte by byte under the prefix. For /20 the masks are 0xff, 0xff and then 0xf0, as 4
// bits are left for the third byte. A prefix of 0 skips the loop and matches every address of the
// same family.
bool inNetwork(const IpNetwork& net, const Parsed& a) {
    if (net.v4 != a.v4) return false;
    int bits = net.prefix;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((net.address[i] & mask) != (a.bytes[i] & mask)) return false;
    }
    return true;
}

bool trustedAddress(const std::vector<IpNetwork>& nets, const Parsed& a) {
    return std::any_of(
        nets.begin(), nets.end(), [&](const IpNetwork& n) { return inNetwork(n, a); });
}

// For /12 the first byte is kept whole, the second is masked with 0xf0 and the others become 0.
void clearHostBits(IpNetwork& net) {
    int keep = net.prefix;
    for (auto& byte : net.address) {
        if (keep >= 8) {
            keep -= 8;
        } else {
            byte &= keep > 0 ? static_cast<std::uint8_t>(0xff << (8 - keep)) : 0;
            keep = 0;
        }
    }
}

// "address/bits", its host bits cleared. CIDR text keeps its own family: an IPv4-mapped
// address takes an IPv6 prefix.
std::optional<IpNetwork> parseCidr(std::string_view piece) {
    const auto slash = piece.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto addrText = piece.substr(0, slash);
    const auto bitsText = piece.substr(slash + 1);
    int bits = -1;
    const auto [end, ec] =
        std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    boost::system::error_code aec;
    const auto addr = asio::ip::make_address(std::string(addrText), aec);
    // from_chars stops at the first character it can't use, so "8x" is caught by `end`. It also
    // reads "-0" as 0, which the leading-digit test refuses.
    const bool wellFormed = !aec && addrText.find('%') == std::string_view::npos &&
                            ec == std::errc{} && end == bitsText.data() + bitsText.size() &&
                            !bitsText.empty() &&
                            std::isdigit(static_cast<unsigned char>(bitsText.front()));
    if (!wellFormed) return std::nullopt;
    IpNetwork net;
    if (addr.is_v4() && bits >= 0 && bits <= 32) {
        const auto b = addr.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), net.address.begin());
        net.v4 = true;
        net.prefix = bits;
    } else if (addr.is_v6() && bits >= 0 && bits <= 128) {
        net.address = addr.to_v6().to_bytes();
        net.v4 = false;
        net.prefix = bits;
        // The first 96 bits are the fixed mapping prefix, so /104 becomes an IPv4 /8. Below 96 the
        // range reaches beyond the mapped addresses and stays IPv6.
        if (addr.to_v6().is_v4_mapped() && bits >= 96) {
            // Stored as the IPv4 network it names.
            std::copy(net.address.begin() + 12, net.address.end(), net.address.begin());
            std::fill(net.address.begin() + 4, net.address.end(), 0);
            net.v4 = true;
            net.prefix = bits - 96;
        }
    } else {
        return std::nullopt;
    }
    clearHostBits(net);
    return net;
}

// One address (a network of that address alone) or one CIDR range.
std::optional<IpNetwork> parseProxyEntry(std::string_view piece) {
    // Text with a "/" is no plain address, so CIDR entries fall through to parseCidr.
    if (const auto a = parseAddress(piece)) {
        IpNetwork net;
        net.v4 = a->v4;
        net.address = a->bytes;
        net.prefix = a->v4 ? 32 : 128;
        return net;
    }
    return parseCidr(piece);
}

}  // namespace

// Text that is not an address belongs to no network.
bool IpNetwork::contains(std::string_view addressText) const {
    const auto a = parseAddress(addressText);
    return a && inNetwork(*this, *a);
}

std::optional<std::string> canonicalAddress(std::string_view text) {
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    return addr.to_string();  // inet_ntop already gives the RFC 5952 form
}

base::Result<std::vector<IpNetwork>> parseTrustedProxies(std::string_view text) {
    std::vector<IpNetwork> out;
    while (true) {
        const auto comma = text.find(',');
        const auto piece = base::trimAsciiSpace(text.substr(0, comma));
        // Blank entries are skipped, so a trailing comma is harmless and an empty text gives an
        // empty list, with which clientIP returns the peer.
        if (!piece.empty()) {
            const auto net = parseProxyEntry(piece);
            if (!net) {
                return base::Error(base::Errc::kInvalid,
                                   "TRUSTED_PROXIES entry " + json::quote(piece) +
                                       " is neither an IP address nor a CIDR range");
            }
            out.push_back(*net);
        }
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return out;
}

std::string clientIP(const Request& req, const std::vector<IpNetwork>& trusted) {
    const std::string& peer = req.remoteAddress();
    const auto peerAddr = parseAddress(peer);
    // Whoever connects can write any header, so it counts only when the peer is a trusted proxy.
    // The peer is returned as spelled, not in canonical form.
    if (!peerAddr || !trustedAddress(trusted, *peerAddr)) return peer;
    std::string_view header = req.header("X-Forwarded-For");
    std::vector<std::string_view> pieces;
    while (true) {
        const auto comma = header.find(',');
        pieces.push_back(header.substr(0, comma));
        if (comma == std::string_view::npos) break;
        header = header.substr(comma + 1);
    }
    // Proxies append the address they saw, so the rightmost hop is the nearest. With "a, b, p",
    // where only p is trusted, p is skipped, b is returned and a is never looked at.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        const auto piece = base::trimAsciiSpace(*it);
        const auto a = parseAddress(piece);
        // A hop that can't be read ends the walk, since nothing vouches for the hops to its left.
        // An empty header gives one empty piece and ends here too.
        if (!a) return peer;
        // The dereference holds because canonicalAddress accepts the same texts as parseAddress,
        // which has just succeeded.
        if (!trustedAddress(trusted, *a)) return *canonicalAddress(piece);
    }
    // Reached only when every hop is a trusted proxy; the leftmost is then the farthest known.
    // `pieces` has at least one element, as the loop above pushes before it tests for the end.
    return *canonicalAddress(base::trimAsciiSpace(pieces.front()));
}

}  // namespace wgk::http
