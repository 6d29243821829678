/*
 * Drives running server processes over HTTP and checks what wraps the routes: security headers,
 * gzip, CORS, the HTTPS guard and the internal push of core service settings. The Edge tests share
 * one server and one table of routes that yields each kind of reply. The production and push tests
 * start their own servers, since they depend on other environments or change stored settings.
 * Small helpers send the requests, unpack gzip bodies and collect repeated headers, while a fake
 * identity service records whether the server called it.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <strings.h>
#include <zlib.h>

#include "server_fixture.hpp"
#include "support/fake_identity.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Failures come back as a marker text instead of an exception, so a comparison with the expected
// body fails and prints the reason. A cut-off stream counts as a failure even if some output was
// produced.
std::string gunzip(const std::string& data) {
    z_stream zs{};
    // 15 is the largest window and the added 16 makes zlib expect a gzip header and trailer, so a
    // raw or zlib stream is refused.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
    std::string out;
    char buf[16384];
    // The cast is there because zlib declares next_in as non-const by default; inflate reads the
    // input and doesn't write to it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // The output buffer is used afresh on each pass. avail_out is what inflate left free, so
        // the difference is the number of bytes to append.
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    // Z_STREAM_END is reached after the gzip trailer with its checksum and length has been
    // checked, so a stream missing its end fails here.
    if (rc != Z_STREAM_END) return "<not one complete gzip stream>";
    return out;
}

HttpReply call(const std::string& method,
               const std::string& url,
               std::vector<std::string> headers = {},
               std::string body = {}) {
    HttpCall c;
    c.method = method;
    c.url = url;
    c.headers = std::move(headers);
    c.body = std::move(body);
    return httpCall(c);
}

// Returns a value for each header line of that name, in the order received and ignoring letter
// case. A header sent twice shows up as two entries, which a lookup of a single value could hide.
std::vector<std::string> headerValues(const HttpReply& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
}

// Pages carry the full content policy; other replies carry just the ban on framing. Callers say
// which one they expect through pagePolicy.
void expectSecurityHeaders(const HttpReply& r, bool pagePolicy) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin");
    const auto csp = headerValues(r, "Content-Security-Policy");
    // Two policy lines would both be enforced by a browser, so exactly one is demanded. The ASSERT
    // also guards csp[0] below; it leaves this helper but not the calling test.
    ASSERT_EQ(csp.size(), 1u);
    if (pagePolicy) {
        // rfind with position 0 can match at the very start and nowhere else, so this tests for a
        // prefix.
        EXPECT_EQ(csp[0].rfind("default-src 'self'; script-src 'self'", 0), 0u) << csp[0];
        EXPECT_NE(csp[0].find("; frame-ancestors 'none'"), std::string::npos) << csp[0];
    } else {
        EXPECT_EQ(csp[0], "frame-ancestors 'none'");
    }
}

const char* kOrigin = "https://dash.example.com";

// One server serves all the tests of this suite, so a test here must not leave behind state that
// another would notice. The allowed origins are given with stray blanks and an empty piece, and
// the CORS test shows that both real entries still count.
class Edge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new RunningServer(
            {{"SECRET", "push-secret"},
             {"ALLOWED_ORIGINS", std::string(" ") + kOrigin + " ,, http://localhost:5173"}});
    }
    // Runs after the last test of the suite; deleting the object is what ends its use of the
    // server.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::string url(const std::string& path) { return server_->url(path); }
    static RunningServer* server_;
};
RunningServer* Edge::server_ = nullptr;

// A request with the reply it must get. pagePolicy marks the replies that carry the content policy
// of web pages.
struct Route {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    bool pagePolicy;
};

// Shared by the header test and the gzip test, so a new row is checked by both. A GET outside the
// API and a method not registered for a path both end at the web page with status 200, while a
// doubled slash is answered with a redirect.
const std::vector<Route>& routes() {
    static const std::vector<Route> r = {
        {"health", "GET", "/health", {}, "", 200, false},
        {"info", "GET", "/api/info", {}, "", 200, false},
        {"token refused", "GET", "/api/lists", {}, "", 401, false},
        {"push refused", "PUT", "/api/core-services/internal", {}, "{}", 401, false},
        {"push accepted",
         "PUT",
         "/api/core-services/internal",
         {"X-Internal-Auth: push-secret"},
         "{}",
         200,
         false},
        {"clean-path redirect", "GET", "/api//info", {}, "", 301, false},
        {"items redirect", "GET", "/api/items", {}, "", 301, false},
        {"index page", "GET", "/", {}, "", 200, true},
        {"client-side route", "GET", "/lists/42", {}, "", 200, true},
        {"unregistered method", "PATCH", "/api/lists/x", {}, "", 200, true},
        {"preflight", "OPTIONS", "/api/lists", {}, "", 204, false},
    };
    return r;
}

TEST_F(Edge, EveryKindOfReplyCarriesTheSecurityHeaders) {
    for (const auto& rt : routes()) {
        SCOPED_TRACE(rt.name);
        const auto r = call(rt.method, url(rt.path), rt.headers, rt.body);
        EXPECT_EQ(r.status, rt.status);
        expectSecurityHeaders(r, rt.pagePolicy);
        // Vary must be there even though this request didn't ask for compression, so that a cache
        // keeps the plain and the gzip form apart. None of these requests sends an Origin, so no
        // second value is expected.
        EXPECT_EQ(headerValues(r, "Vary"), std::vector<std::string>{"Accept-Encoding"});
    }
}

TEST_F(Edge, GzipRepliesDecompressToThePlainReply) {
    for (const auto& rt : routes()) {
        // A preflight answers 204, which has no body to compress.
        if (std::string(rt.method) == "OPTIONS") continue;
        SCOPED_TRACE(rt.name);
        const auto plain = call(rt.method, url(rt.path), rt.headers, rt.body);
        auto zipHeaders = rt.headers;
        zipHeaders.push_back("Accept-Encoding: gzip;q=0");
        const auto zipped = call(rt.method, url(rt.path), zipHeaders, rt.body);
        EXPECT_EQ(zipped.status, plain.status);
        EXPECT_EQ(plain.header("Content-Encoding"), "");
        // The plain reply states its exact length. The compressed one is sent in chunks and so
        // must carry no length, least of all that of the plain body.
        EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));
        EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
        EXPECT_EQ(zipped.header("Content-Length"), "");
        EXPECT_EQ(zipped.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(zipped.header("Content-Type"), plain.header("Content-Type"));
        EXPECT_EQ(headerValues(zipped, "Vary"), std::vector<std::string>{"Accept-Encoding"});
        if (std::string(rt.path) == "/health") {
            // The timestamp moves; the rest must match.
            EXPECT_EQ(gunzip(zipped.body).rfind("{\"status\":\"ok\",\"timestamp\":", 0), 0u);
        } else {
            EXPECT_EQ(gunzip(zipped.body), plain.body);
        }
    }
}

TEST_F(Edge, GzipOverOldClientsAndHead) {
    // HTTP/1.0 has no chunked coding: the body ends with the connection.
    const auto raw = rawExchange(
        server_->port(), "GET /api/info HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n", 10s);
    const auto split = raw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << raw;
    const auto head = raw.substr(0, split);
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    // The 4 skips the blank line itself. What remains must be the bare gzip stream, without chunk
    // sizes in between.
    EXPECT_EQ(gunzip(raw.substr(split + 4)), call("GET", url("/api/info")).body);

    // HEAD announces the same encoding as GET but must send no body bytes. The empty error shows
    // that the client took the exchange as complete.
    HttpCall h;
    h.method = "HEAD";
    h.url = url("/api/info");
    h.headers = {"Accept-Encoding: gzip"};
    const auto r = httpCall(h);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.body, "");

    // Keep-alive still works after a chunked reply.
    const auto two =
        rawExchange(server_->port(),
                    "GET /api/info HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n"
                    "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                    10s);
    EXPECT_NE(two.find("Transfer-Encoding: chunked"), std::string::npos) << two;
    EXPECT_NE(two.find("\"status\":\"ok\""), std::string::npos) << two;
}

// An origin must match an entry of the list exactly: a capital letter or a trailing slash is
// enough to lose the permission. Refusal shows in the missing headers and not in the status, since
// it is the browser that blocks the page.
TEST_F(Edge, CORSFollowsTheExactAllowList) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* origin;  // nullptr: absent
        long status;
        bool permitted;
    };
    const Case cases[] = {
        {"allowed GET", "GET", "/api/info", kOrigin, 200, true},
        {"second allowed origin", "GET", "/api/info", "http://localhost:5173", 200, true},
        {"allowed preflight to a guarded route", "OPTIONS", "/api/lists", kOrigin, 204, true},
        {"allowed preflight to an unknown path", "OPTIONS", "/no/such/path", kOrigin, 204, true},
        {"preflight from another origin",
         "OPTIONS",
         "/api/lists",
         "https://evil.example",
         204,
         false},
        {"letter case differs", "GET", "/api/info", "https://Dash.example.com", 200, false},
        {"trailing slash", "GET", "/api/info", "https://dash.example.com/", 200, false},
        {"preflight without origin", "OPTIONS", "/api/sync", nullptr, 204, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent with the GETs as well, which must still be answered as ordinary requests.
        std::vector<std::string> headers = {"Access-Control-Request-Method: POST"};
        if (c.origin) headers.push_back(std::string("Origin: ") + c.origin);
        const auto r = call(c.method, url(c.path), headers);
        EXPECT_EQ(r.status, c.status);
        // Origin is added to Vary whenever the request has one, permitted or not, because the
        // reply depends on it either way. It comes as a header line of its own, after
        // Accept-Encoding.
        const std::vector<std::string> wantVary =
            c.origin ? std::vector<std::string>{"Accept-Encoding", "Origin"}
                     : std::vector<std::string>{"Accept-Encoding"};
        EXPECT_EQ(headerValues(r, "Vary"), wantVary);
        // The permitted origin is echoed back rather than a wildcard, which browsers refuse
        // together with credentials.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.permitted ? c.origin : "");
        EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), c.permitted ? "true" : "");
        const bool preflight = std::string(c.method) == "OPTIONS";
        // The lists of methods and headers belong to preflights alone; a permitted GET must not
        // carry them.
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"),
                  preflight && c.permitted ? "GET, POST, PUT, PATCH, DELETE, OPTIONS" : "");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
                  preflight && c.permitted ? "Authorization, Content-Type, X-Device-Id" : "");
        if (preflight) {
            EXPECT_EQ(r.body, "");
            expectSecurityHeaders(r, false);
        }
    }
}

// Runs the same guard behind an untrusted and a trusted peer, then a server without the setting.
// The forwarded header counts solely when the peer's address lies in TRUSTED_PROXIES.
TEST(EdgeProduction, PlainHttpIsRefusedUnlessATrustedProxySaysHttps) {
    struct Case {
        const char* name;
        const char* path;
        const char* proto;  // nullptr: header absent
        long status;
    };
    // The blanks and capitals show that the setting is trimmed and compared without regard to
    // case.
    const std::map<std::string, std::string> base = {{"PRODUCTION", " TRUE "}};

    // The test client (127.0.0.1) is not one of the trusted proxies here.
    auto untrustedEnv = base;
    untrustedEnv["TRUSTED_PROXIES"] = "10.0.0.0/8";
    RunningServer untrusted(untrustedEnv);
    EXPECT_NE(untrusted.process().out().find("PRODUCTION=true: plain HTTP requests are refused"),
              std::string::npos);
    // Health stays reachable over plain HTTP, with or without a query, but the path must match
    // exactly: /health/ is refused.
    const Case fromOutside[] = {
        {"health", "/health", nullptr, 200},
        {"health with a query", "/health?x=1", nullptr, 200},
        {"health with a slash", "/health/", nullptr, 403},
        {"other path", "/api/info", nullptr, 403},
        {"forwarded header from an untrusted peer", "/api/info", "https", 403},
        {"web page", "/", nullptr, 403},
    };
    for (const auto& c : fromOutside) {
        SCOPED_TRACE(c.name);
        // Compression is asked for each time, so that its absence from the 403 replies means
        // something.
        std::vector<std::string> headers = {"Accept-Encoding: gzip"};
        if (c.proto) headers.push_back(std::string("X-Forwarded-Proto: ") + c.proto);
        const auto r = call("GET", untrusted.url(c.path), headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            // The guard is outside every other layer: no security headers, no compression.
            EXPECT_EQ(r.body,
                      "{\"error\":\"HTTPS is required on this server\",\"message\":\"HTTPS is "
                      "required on this server\"}\n");
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("X-Frame-Options"), "");
            EXPECT_EQ(r.header("Content-Encoding"), "");
            EXPECT_EQ(r.header("Vary"), "");
        }
    }

    auto trustedEnv = base;
    // A /32 range holds a single address, here that of the test client, which now plays the proxy.
    trustedEnv["TRUSTED_PROXIES"] = "127.0.0.1/32";
    RunningServer trusted(trustedEnv);
    // The last piece of the header decides, after trimming and without regard to case: "http ,
    // https " passes and "HTTPS, http" is refused. Earlier pieces may come from the client, while
    // the last is the one nearest to the server.
    const Case viaProxy[] = {
        {"https upper case", "/api/info", "HTTPS", 200},
        {"padded last piece", "/api/info", "http , https ", 200},
        {"last piece is http", "/api/info", "HTTPS, http", 403},
        {"plain http", "/api/info", "http", 403},
        {"no header", "/api/info", nullptr, 403},
        {"health without header", "/health", nullptr, 200},
    };
    for (const auto& c : viaProxy) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> headers;
        if (c.proto) headers.push_back(std::string("X-Forwarded-Proto: ") + c.proto);
        const auto r = call("GET", trusted.url(c.path), headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) expectSecurityHeaders(r, false);
    }

    // Without the production setting plain HTTP is served, and the server says so in a warning on
    // its error output.
    RunningServer plain(Env{});
    EXPECT_NE(plain.process().err().find("WARNING: TLS is off in this process"), std::string::npos);
    EXPECT_EQ(call("GET", plain.url("/api/info")).status, 200);
}

// Compared as a whole, trailing newline included, so a refusal cannot reveal whether the secret
// was missing, wrong or never set.
const char* kUnauthorized = "{\"error\":\"internal service authentication required\"}\n";

// A null secret leaves the header out, while an empty string still adds the header line without a
// value. The tests need both cases.
HttpReply push(const RunningServer& s, const char* secret, const std::string& body) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (secret) headers.push_back(std::string("X-Internal-Auth: ") + secret);
    return call("PUT", s.url("/api/core-services/internal"), headers, body);
}

// A blank setting counts as no secret at all. Even the header of three blanks, which equals the
// raw setting, must be refused.
TEST(CoreServicePush, WithoutASecretEveryPushIsRefused) {
    RunningServer s(Env{{"SECRET", "   "}});
    // The cast lets the list have one element type: a bare nullptr beside string literals would
    // leave the type of the list undeducible.
    for (const char* header : {static_cast<const char*>(nullptr), "", "   ", "x"}) {
        SCOPED_TRACE(header ? header : "(absent)");
        const auto r = push(s, header, R"({"veyraUrl":"http://veyra.test"})");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, kUnauthorized);
    }
}

TEST(CoreServicePush, ValidatesCleansMergesAndNeverEchoesSecrets) {
    // The secret is trimmed, so the header without blanks matches. The address from the
    // environment is the starting value, which the empty push below reads back.
    RunningServer s(Env{{"SECRET", " push-secret "}, {"VEYRA_URL", "http://veyra-env.test"}});
    auto r = push(s, "push-secret", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Addresses that are not set differ in form: orrindelUrl and quorvelUrl appear as empty
    // strings, quorvelUrls as null, and comfyUiUrl and skellionUrl are left out.
    EXPECT_EQ(r.body,
              R"({"info":{"veyraUrl":"http://veyra-env.test","orrindelUrl":"","quorvelUrl":"",)"
              R"("quorvelUrls":null},"ok":true})"
              "\n");

    EXPECT_EQ(push(s, "wrong", "{}").body, kUnauthorized);
    EXPECT_EQ(push(s, nullptr, "{}").body, kUnauthorized);

    r = push(
        s, "push-secret", R"({"veyraUrl":"ftp://veyra.test","comfyUiUrl":"http://comfy.test"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "{\"error\":\"core service URL must be an http or https URL with a host\"}\n");
    EXPECT_EQ(push(s, "push-secret", "{not json").body, "{\"error\":\"invalid JSON body\"}\n");
    EXPECT_EQ(push(s, "push-secret", R"({"veyraUrl":")" + std::string(5000, 'a') + "\"}").status,
              400);

    // Cleaning differs by member: comfyUiUrl loses its blanks and all three slashes, and
    // orrindelUrl its slash, but veyraUrl keeps the slash. Of the three quorvelUrls the empty one
    // is dropped, and the first that remains also becomes quorvelUrl. The two secrets go in here
    // and must not appear in the expected reply.
    r = push(s,
             "push-secret",
             R"({"veyraUrl":"http://veyra.test/","comfyUiUrl":" http://comfy.test/// ",)"
             R"("orrindelUrl":"http://orrindel.test/","skellionUrl":"http://skellion.test",)"
             R"("skellionSecret":"sk-secret-value","quorvelSecret":"qv-secret-value",)"
             R"("quorvelUrls":["  http://q1.test  ","","http://q2.test"]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"info":{"veyraUrl":"http://veyra.test/","comfyUiUrl":"http://comfy.test",)"
              R"("orrindelUrl":"http://orrindel.test","skellionUrl":"http://skellion.test",)"
              R"("quorvelUrl":"http://q1.test","quorvelUrls":["http://q1.test","http://q2.test"]},)"
              R"("ok":true})"
              "\n");

    // Blank and empty values keep what is stored; a lone quorvelUrl becomes a list of one.
    r = push(s, "push-secret", R"({"veyraUrl":"   ","quorvelUrls":[]})");
    EXPECT_NE(r.body.find(R"("veyraUrl":"http://veyra.test/")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("quorvelUrls":["http://q1.test","http://q2.test"])"),
              std::string::npos);
    // The single address replaces the stored list of two rather than joining it.
    r = push(s, "push-secret", R"({"quorvelUrl":"http://q3.test"})");
    EXPECT_NE(r.body.find(R"("quorvelUrl":"http://q3.test","quorvelUrls":["http://q3.test"])"),
              std::string::npos)
        << r.body;

    // The secrets were stored but leave the server in no reply, compressed or not.
    for (const auto* enc : {"", "Accept-Encoding: gzip"}) {
        std::vector<std::string> headers = {"X-Internal-Auth: push-secret"};
        // The empty entry means a request without the header, whose body is read as it is; the
        // other is unpacked first.
        if (*enc) headers.push_back(enc);
        const auto again = call("PUT", s.url("/api/core-services/internal"), headers, "{}");
        const auto body = *enc ? gunzip(again.body) : again.body;
        // Both pushed secrets end in "secret-value", so one search covers the two. The search for
        // "Secret" catches their member names, even with an empty or masked value.
        EXPECT_EQ(body.find("secret-value"), std::string::npos) << body;
        EXPECT_EQ(body.find("Secret"), std::string::npos) << body;
    }
    // The server's own output must not show them either.
    EXPECT_EQ(s.process().out().find("secret-value"), std::string::npos);
    EXPECT_EQ(s.process().err().find("secret-value"), std::string::npos);
}

// Takes a server from no identity address to a working one without a restart. The fake service
// counts as proof: its list of requests is empty until a valid push has been accepted.
TEST(CoreServicePush, APushedIdentityAddressServesTheNextRequest) {
    FakeIdentity veyra;
    veyra.answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":true})"));
    RunningServer s(Env{{"SECRET", "push-secret"}});
    EXPECT_NE(s.process().out().find("auth: PENDING (VEYRA_URL not set)"), std::string::npos);

    // Pending: auth calls fail closed and Veyra is never reached.
    const auto before = call("GET", s.url("/api/auth/status"));
    EXPECT_EQ(before.status, 500) << before.body;
    EXPECT_TRUE(veyra.requests().empty());

    // A refused push changes nothing.
    EXPECT_EQ(push(s, "push-secret", R"({"veyraUrl":"ftp://127.0.0.1/"})").status, 400);
    EXPECT_EQ(call("GET", s.url("/api/auth/status")).status, 500);
    EXPECT_TRUE(veyra.requests().empty());

    // The pushed address ends in a slash, yet the target seen below must have a single one, so the
    // server has to join the two parts without doubling it.
    const auto pushed = push(s, "push-secret", R"({"veyraUrl":")" + veyra.url() + R"(/"})");
    EXPECT_EQ(pushed.status, 200) << pushed.body;
    const auto after = call("GET", s.url("/api/auth/status"));
    EXPECT_EQ(after.status, 200) << after.body;
    const auto seen = veyra.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().method, "GET");
    EXPECT_EQ(seen.front().target, "/api/setup-status");
}

}  // namespace
}  // namespace wgk::testing
