#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wgk::authclient {

/// The base address Veyra is reached at: trimmed, without trailing "/", and with a scheme
/// ("http://" only for local and private hosts, else "https://"). Empty when nothing remains.
std::string normalizeBaseURL(std::string_view address);

/// Whether host (optionally "host:port", IPv6 optionally bracketed) is localhost, a ".local"
/// name, or a loopback, private or link-local IP address.
bool isPrivateHost(std::string_view host);

/// The canonical text of an IP address without zone: dotted decimal for IPv4 and IPv4-mapped
/// addresses, compressed lower-case form for IPv6. nullopt when text is not such an address.
std::optional<std::string> canonicalIp(std::string_view text);

}  // namespace wgk::authclient
