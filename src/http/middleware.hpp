#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_ip.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

// The layers every request passes before the router, outermost first:
// withHTTPSRequired (production only), withSecurityHeaders, withGzip, withCORS.
// Each one acts on the Response its next handler returns.

namespace wgk::http {

/// Whether the request reached the proxy over HTTPS: only a trusted peer's
/// "X-Forwarded-Proto" counts, and only its last comma piece.
bool requestIsHTTPS(const Request& req, const std::vector<IpNetwork>& trusted);

/// Refuses with 403 every request that is not HTTPS, except exactly "/health" and "/ready".
/// `trusted` must outlive the handler.
Handler withHTTPSRequired(const std::vector<IpNetwork>& trusted, Handler next);

/// Adds the four security headers to every reply that does not set its own.
Handler withSecurityHeaders(Handler next);

/// Compresses replies for clients whose "Accept-Encoding" mentions gzip (see gzipReply).
Handler withGzip(Handler next);

/// Exact-match CORS allow-list; every OPTIONS request is answered here with 204.
Handler withCORS(std::set<std::string, std::less<>> allowedOrigins, Handler next);

/// The gzip writer's rules applied to a finished reply: 204, 206 and 304 stay as they are;
/// every other status gets "Content-Encoding: gzip", loses "Content-Length" and is sent
/// chunked, even with an empty body (a complete, empty gzip stream).
void gzipReply(Response& res);

/// `data` as one gzip stream at the default level.
std::string gzipCompress(std::string_view data);

}  // namespace wgk::http
