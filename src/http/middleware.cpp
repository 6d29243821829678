#include "http/middleware.hpp"

#include <stdexcept>
#include <utility>

#include <zlib.h>

#include "base/text.hpp"
#include "http/json_reply.hpp"

namespace wgk::http {

namespace {

// Headers keeps insertion order; a layer's own "Vary" value goes before the inner ones, as if
// it had been set before the inner handler ran.
void prependHeader(Headers& headers, std::string_view name, std::string_view value) {
    headers.prepend(name, value);
}

void setIfAbsent(Headers& headers, std::string_view name, std::string_view value) {
    headers.addIfAbsent(name, value);
}

}  // namespace

bool requestIsHTTPS(const Request& req, const std::vector<IpNetwork>& trusted) {
    // The listener speaks plain HTTP only, so the connection itself is never TLS.
    std::string_view host = req.remoteAddress();
    if (!canonicalAddress(host)) return false;
    bool fromProxy = false;
    for (const auto& net : trusted) {
        if (net.contains(host)) {
            fromProxy = true;
            break;
        }
    }
    if (!fromProxy) return false;
    std::string_view proto = req.header("X-Forwarded-Proto");
    if (const auto comma = proto.rfind(','); comma != std::string_view::npos) {
        proto = proto.substr(comma + 1);
    }
    return base::equalsIgnoringAsciiCase(base::trimUnicodeSpace(proto), "https");
}

Handler withHTTPSRequired(const std::vector<IpNetwork>& trusted, Handler next) {
    return [&trusted, next = std::move(next)](Request& req) -> asio::awaitable<Response> {
        // Probes of load balancers and orchestrators reach the server directly, without TLS.
        const bool probe = req.path() == "/health" || req.path() == "/ready";
        if (probe || requestIsHTTPS(req, trusted)) co_return co_await next(req);
        co_return writeJSONError(403, "HTTPS is required on this server");
    };
}

Handler withSecurityHeaders(Handler next) {
    return [next = std::move(next)](Request& req) -> asio::awaitable<Response> {
        Response res = co_await next(req);
        // Inner handlers may replace any of these (the web page sets its own full policy).
        setIfAbsent(res.headers, "X-Content-Type-Options", "nosniff");
        setIfAbsent(res.headers, "X-Frame-Options", "DENY");
        setIfAbsent(res.headers, "Content-Security-Policy", "frame-ancestors 'none'");
        setIfAbsent(res.headers, "Referrer-Policy", "strict-origin-when-cross-origin");
        co_return res;
    };
}

std::string gzipCompress(std::string_view data) {
    z_stream zs{};
    // 15 window bits + 16 selects the gzip wrapper.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: deflateInit2 failed");
    }
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
    out.resize(written);
    return out;
}

void gzipReply(Response& res) {
    // A stream's pieces must reach the client as they are written, not when a block fills.
    if (res.stream) return;
    if (res.status == 204 || res.status == 206 || res.status == 304) return;
    res.headers.set("Content-Encoding", "gzip");
    res.headers.erase("Content-Length");
    res.body = gzipCompress(res.body);
    res.chunked = true;
}

Handler withGzip(Handler next) {
    return [next = std::move(next)](Request& req) -> asio::awaitable<Response> {
        // A plain substring test, as the rule is: "gzip;q=0" still counts.
        const bool accepts = req.header("Accept-Encoding").find("gzip") != std::string_view::npos;
        Response res = co_await next(req);
        prependHeader(res.headers, "Vary", "Accept-Encoding");
        if (accepts) gzipReply(res);
        co_return res;
    };
}

namespace {

asio::awaitable<Response> serveCORS(const std::set<std::string, std::less<>>& allowed,
                                    const Handler& next,
                                    Request& req) {
    const std::string origin(req.header("Origin"));
    const bool permitted = !origin.empty() && allowed.contains(origin);
    if (req.method() == "OPTIONS") {
        Response res;
        res.status = 204;
        if (!origin.empty()) res.headers.add("Vary", "Origin");
        if (permitted) {
            res.headers.set("Access-Control-Allow-Origin", origin);
            res.headers.set("Access-Control-Allow-Credentials", "true");
            res.headers.set("Access-Control-Allow-Headers",
                            "Authorization, Content-Type, X-Device-Id");
            res.headers.set("Access-Control-Allow-Methods",
                            "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        }
        co_return res;
    }
    Response res = co_await next(req);
    if (permitted) {
        setIfAbsent(res.headers, "Access-Control-Allow-Credentials", "true");
        setIfAbsent(res.headers, "Access-Control-Allow-Origin", origin);
    }
    if (!origin.empty()) prependHeader(res.headers, "Vary", "Origin");
    co_return res;
}

}  // namespace

Handler withCORS(std::set<std::string, std::less<>> allowedOrigins, Handler next) {
    // Not a coroutine: a request with no origin and no preflight passes without a frame of its
    // own. The layer outlives its requests, so the coroutine may hold its state by reference.
    return [allowed = std::move(allowedOrigins),
            next = std::move(next)](Request& req) -> asio::awaitable<Response> {
        if (req.method() != "OPTIONS" && req.header("Origin").empty()) return next(req);
        return serveCORS(allowed, next, req);
    };
}

}  // namespace wgk::http
