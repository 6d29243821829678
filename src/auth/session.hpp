#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "authclient/client.hpp"
#include "http/client_ip.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

namespace wgk::auth {

/// The name under which Veyra issues its session cookie.
inline constexpr std::string_view kSessionCookie = "auth_session";

/// The value of the request's "auth_session" cookie, or "". Headers are never consulted.
std::string SessionToken(const http::Request& req);

/// Adds "Set-Cookie" headers deleting "auth_session" and, when it is another non-empty name,
/// the legacy cookie: empty value, Path=/, Max-Age=0, HttpOnly, SameSite=Lax, Secure when asked.
void ClearSessionCookies(http::Headers& headers, std::string_view legacyName, bool secure);

/// Every "X-Forwarded-For" line split at ",", trimmed, empty pieces dropped, in order.
std::vector<std::string> forwardedHops(const std::vector<std::string_view>& lines);

/// The nearest forwarded hop that is not in `trusted`, walking from the socket peer outward;
/// the peer itself when it is not trusted, there are no hops, or a hop is not an address.
std::string clientAddressFor(const http::Request& req, const std::vector<http::IpNetwork>& trusted);

}  // namespace wgk::auth
