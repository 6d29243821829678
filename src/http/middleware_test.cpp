/*
 * Runs each layer on its own around a Fixed handler, without a server or router, and checks the
 * reply that comes out. A test sets up the inner reply, wraps its handler in the layer, sends a
 * request through run() and compares headers, body and the count of inner calls. That count tells
 * a reply passed through from one the layer made itself. requestIsHTTPS is also tested directly,
 * over a table of peers and forwarded values.
 */
#include "http/middleware.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

namespace wgk::http {
namespace {

// Drives one request to its end: run() returns when the spawned coroutine is done, so get() does
// not block, and it rethrows what the handler threw. `h` and `req` are references that the caller
// keeps alive over the whole run.
Response run(const Handler& h, Request& req) {
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, h(req), asio::use_future);
    ioc.run();
    return fut.get();
}

// Undoes gzipCompress. Window bits of 15 + 16 make inflate accept the gzip wrapper alone, so a raw
// deflate or zlib body would fail here.
std::string gunzip(const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // Room for 1 MiB of plain text, far above the 5000 bytes of the longest test body. Z_FINISH
    // needs the whole output to fit, so a larger body would miss Z_STREAM_END.
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << "not one complete gzip stream";
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// A handler that answers with a fixed reply and counts its calls.
struct Fixed {
    Response reply;
    int calls = 0;
    Handler handler() {
        // The handler points back at this Fixed, which must therefore outlive it and must not
        // move. Changes to `reply` made after this call still show, and each call returns a copy,
        // so the same reply can be served again.
        return [this](Request&) -> asio::awaitable<Response> {
            ++calls;
            co_return reply;
        };
    }
};

// The peer set here lies outside the proxy list of the HTTPS test, so its requests count as plain
// HTTP there.
Request request(std::string method, std::string target, Headers headers = {}) {
    Request req(std::move(method), std::move(target), std::move(headers));
    req.setRemote("203.0.113.9", 4000);
    return req;
}

TEST(RequestIsHttps, OnlyATrustedPeersLastForwardedPieceCounts) {
    const auto trusted = parseTrustedProxies("10.0.0.0/8, ::1").value();
    struct Case {
        const char* name;
        const char* peer;
        const char* proto;  // nullptr: header absent
        bool want;
    };
    // "http,  https " is cut after its last comma to "  https " and trimmed, so it passes; "https,
    // http" leaves "http" and fails. An untrusted peer, or one that is no address, fails before
    // the header is read.
    const Case cases[] = {
        {"trusted, https", "10.1.2.3", "https", true},
        {"upper case", "10.1.2.3", "HTTPS", true},
        {"padded last piece", "10.1.2.3", "http,  https ", true},
        {"last piece is http", "10.1.2.3", "https, http", false},
        {"absent", "10.1.2.3", nullptr, false},
        {"untrusted peer", "203.0.113.9", "https", false},
        {"trusted IPv6 peer", "::1", "https", true},
        {"peer not an address", "localhost", "https", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h;
        if (c.proto) h.add("X-Forwarded-Proto", c.proto);
        Request req("GET", "/", h);
        req.setRemote(c.peer, 1);
        EXPECT_EQ(requestIsHTTPS(req, trusted), c.want);
    }

    // Only the first header line is read.
    Headers twoLines;
    // Joined into one value these lines would end in "https" and pass, so the expected false shows
    // that the second is ignored.
    twoLines.add("X-Forwarded-Proto", "http");
    twoLines.add("X-Forwarded-Proto", "https");
    Request req("GET", "/", twoLines);
    req.setRemote("10.0.0.1", 1);
    EXPECT_FALSE(requestIsHTTPS(req, trusted));
}

TEST(WithHttpsRequired, ExemptsOnlyTheExactProbePaths) {
    // A named variable, because the layer keeps a reference to the list and reads it on each
    // request.
    const std::vector<IpNetwork> trusted = parseTrustedProxies("10.0.0.1").value();
    Fixed inner;
    const auto h = withHTTPSRequired(trusted, inner.handler());
    // Near misses of the probe paths: a trailing slash, another letter case or a longer name is
    // enough to be refused.
    for (const char* path :
         {"/health/", "/api/info", "/Health", "/healthz", "/ready/", "/metrics"}) {
        SCOPED_TRACE(path);
        auto req = request("GET", path);
        const auto res = run(h, req);
        EXPECT_EQ(res.status, 403u);
        EXPECT_EQ(
            res.body,
            R"({"error":"HTTPS is required on this server","message":"HTTPS is required on this server"})"
            "\n");
    }
    // The refusals came from the layer itself, before the inner handler could do any work.
    EXPECT_EQ(inner.calls, 0);
    // The path is compared without its query, so this still equals "/health".
    auto health = request("GET", "/health?probe=1");
    EXPECT_EQ(run(h, health).status, 200u);
    auto ready = request("GET", "/ready");
    EXPECT_EQ(run(h, ready).status, 200u);
    EXPECT_EQ(inner.calls, 2);
}

TEST(WithSecurityHeaders, FillsWhatTheHandlerLeftOut) {
    Fixed inner;
    inner.reply.headers.set("Content-Security-Policy", "default-src 'self'");
    const auto h = withSecurityHeaders(inner.handler());
    auto req = request("GET", "/");
    const auto res = run(h, req);
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.headers.get("Referrer-Policy"), "strict-origin-when-cross-origin");
    // values() lists every line of that name: a single entry proves that the default policy was
    // not added beside the handler's own.
    EXPECT_EQ(res.headers.values("Content-Security-Policy"),
              std::vector<std::string_view>{"default-src 'self'"});
}

TEST(WithGzip, CompressesByStatusAndAcceptEncoding) {
    struct Case {
        const char* name;
        const char* acceptEncoding;
        unsigned status;
        std::string body;
        bool compressed;
    };
    // Compression needs both a lower-case "gzip" in the request header and a status other than
    // 204, 206 and 304. An empty 200 is compressed too, into a gzip stream that holds no data.
    const Case cases[] = {
        {"plain 200", "gzip, deflate", 200, std::string(5000, 'a'), true},
        {"quality zero still counts", "gzip;q=0", 200, "hello", true},
        {"error status", "gzip", 404, "404 page not found\n", true},
        {"status without body", "gzip", 200, "", true},
        {"no accept-encoding", nullptr, 200, "hello", false},
        {"upper case GZIP does not match", "GZIP", 200, "hello", false},
        {"no content", "gzip", 204, "", false},
        {"partial content", "gzip", 206, "abc", false},
        {"not modified", "gzip", 304, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixed inner;
        inner.reply.status = c.status;
        inner.reply.body = c.body;
        // Set by hand so that the checks can see it removed from a compressed reply and kept on an
        // untouched one.
        inner.reply.headers.set("Content-Length", std::to_string(c.body.size()));
        inner.reply.headers.add("Vary", "Cookie");
        const auto h = withGzip(inner.handler());
        Headers headers;
        if (c.acceptEncoding) headers.add("Accept-Encoding", c.acceptEncoding);
        auto req = request("GET", "/", headers);
        const auto res = run(h, req);
        EXPECT_EQ(res.status, c.status);
        // The layer's value comes ahead of the handler's "Cookie", and it is there even when
        // nothing was compressed, because the reply depends on the request header either way.
        EXPECT_EQ(res.headers.values("Vary"),
                  (std::vector<std::string_view>{"Accept-Encoding", "Cookie"}));
        if (c.compressed) {
            EXPECT_EQ(res.headers.get("Content-Encoding"), "gzip");
            EXPECT_FALSE(res.headers.has("Content-Length"));
            EXPECT_TRUE(res.chunked);
            EXPECT_EQ(gunzip(res.body), c.body);
        } else {
            EXPECT_FALSE(res.headers.has("Content-Encoding"));
            EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(c.body.size()));
            EXPECT_FALSE(res.chunked);
            EXPECT_EQ(res.body, c.body);
        }
    }
}

TEST(WithCORS, AllowsExactOriginsAndAnswersEveryPreflight) {
    // Origins are compared as whole strings, so scheme, host case, port and a trailing slash all
    // matter.
    const std::set<std::string, std::less<>> allowed = {"https://app.example.com",
                                                        "http://localhost:5173"};
    struct Case {
        const char* name;
        const char* method;
        const char* origin;  // nullptr: absent
        bool reachesHandler;
        bool permitted;
    };
    // `reachesHandler` depends on the method alone, `permitted` on the origin alone. The method
    // test is case-sensitive, which is why "options" goes through to the handler.
    const Case cases[] = {
        {"allowed GET", "GET", "https://app.example.com", true, true},
        {"allowed preflight", "OPTIONS", "http://localhost:5173", false, true},
        {"other origin preflight", "OPTIONS", "https://evil.example", false, false},
        {"letter case differs", "GET", "https://App.example.com", true, false},
        {"trailing slash", "GET", "https://app.example.com/", true, false},
        {"no origin", "GET", nullptr, true, false},
        {"preflight without origin", "OPTIONS", nullptr, false, false},
        {"lower-case options is not a preflight", "options", "https://app.example.com", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixed inner;
        inner.reply.body = "body";
        const auto h = withCORS(allowed, inner.handler());
        Headers headers;
        if (c.origin) headers.add("Origin", c.origin);
        // The path plays no part in the layer's choice, so a preflight gets its 204 even for a
        // route that does not exist.
        auto req = request(c.method, "/no/such/route", headers);
        const auto res = run(h, req);
        EXPECT_EQ(inner.calls, c.reachesHandler ? 1 : 0);
        if (!c.reachesHandler) {
            EXPECT_EQ(res.status, 204u);
            EXPECT_EQ(res.body, "");
        }
        // "Vary" follows the presence of an origin, not its permission: a refused origin also gets
        // a reply that differs from an allowed one's. An absent header reads as "".
        EXPECT_EQ(res.headers.get("Vary"), c.origin ? "Origin" : "");
        EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), c.permitted ? c.origin : "");
        EXPECT_EQ(res.headers.get("Access-Control-Allow-Credentials"), c.permitted ? "true" : "");
        // The lists of methods and headers belong to the preflight reply; a permitted GET carries
        // just the origin and credentials headers.
        const bool preflightAllowed = c.permitted && !c.reachesHandler;
        EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"),
                  preflightAllowed ? "GET, POST, PUT, PATCH, DELETE, OPTIONS" : "");
        EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"),
                  preflightAllowed ? "Authorization, Content-Type, X-Device-Id" : "");
    }
}

}  // namespace
}  // namespace wgk::http
