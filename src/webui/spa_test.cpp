/*
 * Checks the handler for "/" by calling it in process, without a socket: `get` builds a request,
 * runs the handler to its end and returns the response, whose status, body and headers each test
 * compares. The packaged files are a small constant table, so expected bodies, sizes and listings
 * can be written out by hand. A WebRoot is opened on such a table and the handler is built on that
 * root, so table, root and handler have to be created in this order and outlive the calls.
 */
#include "webui/spa.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "webui/csp.hpp"

namespace wgk::webui {
namespace {

// Defined ahead of kFiles, whose initializer reads it: within one file such constants are
// initialized from top to bottom.
const std::string kPage = "<!doctype html><script>boot()</script><p>app</p>";

// Sorted by path, as the build packages them.
const std::vector<EmbeddedFile> kFiles = {
    {"web/_app/immutable/chunk.js", "console.log(1)"},
    {"web/_app/version.json", "{\"v\":1}"},
    {"web/docs/a b.txt", "spaced"},
    {"web/docs/guide/index.html", "<h1>guide</h1>"},
    {"web/docs/notes.txt", "0123456789"},
    {"web/docs/x:y", "colon"},
    {"web/index.html", kPage},
    {"web/noext", "\x01\x02binary"},
    {"webby/secret.txt", "outside the root"},
};

http::Response get(const http::Handler& h,
                   std::string target,
                   http::Headers headers = {},
                   std::string method = "GET") {
    http::Request req(std::move(method), std::move(target), std::move(headers));
    asio::io_context ioc;
    // co_spawn only queues the handler's coroutine; run() drives it until no work is left, after
    // which the future holds the response or rethrows what the handler threw. `req` and the
    // context stay in this frame until then.
    auto fut = asio::co_spawn(ioc, h(req), asio::use_future);
    ioc.run();
    return fut.get();
}

class SpaFileServer : public ::testing::Test {
protected:
    WebRoot root_ = WebRoot::open("web", kFiles).value();
    // Declared after root_, so it is built from a finished root and destroyed before it.
    http::Handler handler_ = spaFileServer(root_);
};

TEST_F(SpaFileServer, ServesTheIndexPageForEveryPathWithoutAFile) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
        // The last two paths aim at webby/secret.txt, which is packaged but lies outside "web",
        // once with plain dots and once percent-encoded. They must get the page like an unknown
        // path, not the text of that file.
        for (const char* path : {"/",
                                 "/index.html",
                                 "/lists/42",
                                 "/docs/missing.txt",
                                 "/../../webby/secret.txt",
                                 "/%2e%2e/webby/secret.txt"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const auto res = get(handler_, path, {}, method);
            EXPECT_EQ(res.status, 200u);
            EXPECT_EQ(res.body, kPage);
            EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
            EXPECT_EQ(res.headers.get("Content-Security-Policy"), dashboardCSP(kPage));
        }
    }
}

TEST_F(SpaFileServer, ServesFilesWithTypesAndCacheHeaders) {
    struct Case {
        const char* path;
        std::string body;
        const char* type;
        const char* cache;
    };
    // Caching goes by folder: the chunk below _app/immutable/ may be kept for 31536000 seconds,
    // which is 365 days, while version.json one level higher has to be revalidated on each use.
    const Case cases[] = {
        {"/_app/immutable/chunk.js",
         "console.log(1)",
         "text/javascript; charset=utf-8",
         "public, max-age=31536000, immutable"},
        {"/_app/version.json", "{\"v\":1}", "application/json", "no-cache"},
        {"/docs/a%20b.txt", "spaced", "text/plain; charset=utf-8", "no-cache"},
        {"/noext", "\x01\x02binary", "application/octet-stream", "no-cache"},
        {"/docs/x:y", "colon", "text/plain; charset=utf-8", "no-cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto res = get(handler_, c.path);
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.headers.get("Content-Type"), c.type);
        EXPECT_EQ(res.headers.get("Cache-Control"), c.cache);
        EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
        EXPECT_FALSE(res.headers.has("Last-Modified"));
        EXPECT_FALSE(res.headers.has("Content-Security-Policy"));
    }
}

TEST_F(SpaFileServer, RedirectsFoldersAndListsThem) {
    struct Case {
        const char* target;
        unsigned status;
        const char* location;  // nullptr: none
        std::string body;
    };
    // Locations are relative, so a browser resolves them against the requested path: "guide/" for
    // /docs/guide gives /docs/guide/, and "../notes.txt" for /docs/notes.txt/ gives
    // /docs/notes.txt. In the listing x:y is linked as "./x:y", because a bare "x:y" would be read
    // as a URL with the scheme x.
    const Case cases[] = {
        {"/docs", 301, "docs/", ""},
        {"/docs?x=1", 301, "docs/?x=1", ""},
        {"/docs/guide", 301, "guide/", ""},
        {"/docs/guide/index.html", 301, "./", ""},
        {"/docs/notes.txt/", 301, "../notes.txt", ""},
        {"/docs/guide/", 200, nullptr, "<h1>guide</h1>"},
        {"/docs/",
         200,
         nullptr,
         "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
         "<a href=\"a%20b.txt\">a b.txt</a>\n<a href=\"guide/\">guide/</a>\n"
         "<a href=\"notes.txt\">notes.txt</a>\n<a href=\"./x:y\">x:y</a>\n</pre>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto res = get(handler_, c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.headers.get("Location"), c.location ? c.location : "");
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
    }
    EXPECT_EQ(get(handler_, "/_app/").headers.get("Cache-Control"), "no-cache");
    // The folder's own name lacks the trailing slash, so only files below it are immutable.
    EXPECT_EQ(get(handler_, "/_app/immutable/").headers.get("Cache-Control"), "no-cache");
}

TEST_F(SpaFileServer, AnswersByteRanges) {
    struct Case {
        const char* name;
        const char* range;
        const char* ifRange;
        unsigned status;
        std::string body;
        const char* contentRange;
    };
    // notes.txt holds ten bytes, 0 to 9, so each digit equals its offset. "bytes=7-" runs to
    // offset 9, and "bytes=-2" starts at 10 - 2 = 8. Two full ranges would send 20 bytes for a
    // file of 10, so that row expects the plain file with status 200.
    const Case cases[] = {
        {"first bytes", "bytes=0-3", nullptr, 206, "0123", "bytes 0-3/10"},
        {"open end", "bytes=7-", nullptr, 206, "789", "bytes 7-9/10"},
        {"suffix", "bytes=-2", nullptr, 206, "89", "bytes 8-9/10"},
        {"end past the size", "bytes=8-100", nullptr, 206, "89", "bytes 8-9/10"},
        {"suffix longer than the file", "bytes=-50", nullptr, 206, "0123456789", "bytes 0-9/10"},
        {"start past the end",
         "bytes=10-",
         nullptr,
         416,
         "invalid range: failed to overlap\n",
         "bytes */10"},
        {"zero-length suffix",
         "bytes=-0",
         nullptr,
         416,
         "invalid range: failed to overlap\n",
         "bytes */10"},
        {"reversed", "bytes=5-2", nullptr, 416, "invalid range\n", ""},
        {"other unit", "lines=1-2", nullptr, 416, "invalid range\n", ""},
        {"more than the file", "bytes=0-9,0-9", nullptr, 200, "0123456789", ""},
        {"If-Range never matches", "bytes=0-3", "\"tag\"", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Headers h;
        h.add("Range", c.range);
        if (c.ifRange) h.add("If-Range", c.ifRange);
        const auto res = get(handler_, "/docs/notes.txt", h);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.headers.get("Content-Range"), c.contentRange);
    }

    // Two ranges of two bytes each stay below the file size, so they come back as one multipart
    // body in which each part repeats the file's type and names its own range.
    http::Headers h;
    h.add("Range", "bytes=0-1, 8-");
    const auto res = get(handler_, "/docs/notes.txt", h);
    EXPECT_EQ(res.status, 206u);
    const auto type = std::string(res.headers.get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    // An assertion, because the boundary cut out below is meaningful only when the type starts
    // with this prefix.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const auto boundary = type.substr(prefix.size());
    // The server chooses the boundary, so the expected body is built from the one it announced.
    EXPECT_EQ(res.body,
              "--" + boundary +
                  "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n\r\n01\r\n--" +
                  boundary +
                  "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n\r\n89\r\n--" +
                  boundary + "--\r\n");
}

TEST(SpaFileServerWithoutIndex, AnswersPagesWith404ButStillServesFiles) {
    // A named vector rather than a temporary: the root keeps a pointer to it, and the handler
    // reads through the root on each call below.
    const std::vector<EmbeddedFile> files = {{"web/robots.txt", "User-agent: *"}};
    const auto root = WebRoot::open("web", files).value();
    const auto h = spaFileServer(root);
    for (const char* path : {"/", "/index.html", "/lists/1"}) {
        SCOPED_TRACE(path);
        const auto res = get(h, path);
        EXPECT_EQ(res.status, 404u);
        EXPECT_EQ(res.body, "404 page not found\n");
        EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(get(h, "/robots.txt").body, "User-agent: *");
}

}  // namespace
}  // namespace wgk::webui
