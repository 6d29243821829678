#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/request.hpp"

namespace wgk::http {

/// An IP network: an IPv4 network holds 4 address bytes, an IPv6 one 16.
struct IpNetwork {
    bool v4 = true;
    std::array<std::uint8_t, 16> address{};
    int prefix = 32;

    /// IPv4 networks hold IPv4 (and IPv4-mapped) addresses; IPv6 networks hold the rest.
    bool contains(std::string_view addressText) const;
};

/// A comma list of addresses and CIDR ranges; the first bad entry fails it whole.
base::Result<std::vector<IpNetwork>> parseTrustedProxies(std::string_view text);

/// The canonical text of an IP address (IPv4-mapped as dotted decimal), or nullopt.
std::optional<std::string> canonicalAddress(std::string_view text);

/// The nearest address, from the server outward, that is not a trusted proxy.
std::string clientIP(const Request& req, const std::vector<IpNetwork>& trusted);

}  // namespace wgk::http
