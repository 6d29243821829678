/*
 * Checks routing over a fixed table of patterns, path cleaning on its own, and serve end to end.
 * The table tests call match, which returns its decision without running a handler; only the last
 * test runs coroutines, on an io_context it drives itself. Routes are compared through
 * Match::pattern, so a wrong choice shows up as the wrong pattern text.
 */
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace wgk::http {
namespace {

// The server's route patterns; each handler answers with its own pattern.
const char* const kPatterns[] = {
    "GET /health",
    "GET /api/info",
    "PUT /api/core-services/internal",
    "GET /api/auth/status",
    "POST /api/auth/setup",
    "POST /api/auth/login",
    "PUT /api/auth/access/internal",
    "POST /api/auth/logout",
    "POST /api/auth/credentials",
    "GET /api/auth/users",
    "POST /api/auth/users",
    "PUT /api/auth/users/{id}",
    "PATCH /api/auth/users/{id}",
    "DELETE /api/auth/users/{id}",
    "GET /api/lists",
    "POST /api/lists",
    "GET /api/lists/{id}",
    "PUT /api/lists/{id}",
    "DELETE /api/lists/{id}",
    "POST /api/fields",
    "GET /api/fields/list/{listId}",
    "PUT /api/fields/{id}",
    "DELETE /api/fields/{id}",
    "POST /api/items",
    "POST /api/items/values",
    "/api/items/",
    "POST /api/sync",
    "GET /api/notifications/poll",
    "GET /web/data",
    "/",
};

// Registers the table in order; the handlers are stubs, since match only points to them.
Router fullRouter() {
    Router r;
    for (const char* p : kPatterns) {
        r.handle(p, [](Request&) -> asio::awaitable<Response> { co_return Response{}; });
    }
    return r;
}

// A path goes to the pattern whose leftmost segments are most literal, and a method without a
// matching pattern of its own falls back to one for any method.
TEST(Router, PicksTheMostSpecificPattern) {
    struct Case {
        const char* method;
        const char* path;
        const char* pattern;
        std::vector<std::pair<std::string, std::string>> values;
    };
    // HEAD uses the GET route, while "get" reaches "/" because methods are compared with their
    // case. "PUT /api/fields/list" takes "list" as the id, as the longer list pattern needs a
    // fourth segment and GET.
    const Case cases[] = {
        {"GET", "/health", "GET /health", {}},
        {"HEAD", "/health", "GET /health", {}},
        {"POST", "/health", "/", {}},
        {"GET", "/api/lists", "GET /api/lists", {}},
        {"GET", "/api/lists/abc", "GET /api/lists/{id}", {{"id", "abc"}}},
        {"GET", "/api/lists/a%20b", "GET /api/lists/{id}", {{"id", "a b"}}},
        {"PATCH", "/api/lists/x", "/", {}},
        {"GET", "/api/lists/x/y", "/", {}},
        {"GET", "/api/fields", "/", {}},
        {"GET", "/api/fields/list/L1", "GET /api/fields/list/{listId}", {{"listId", "L1"}}},
        {"PUT", "/api/fields/list", "PUT /api/fields/{id}", {{"id", "list"}}},
        {"POST", "/api/items", "POST /api/items", {}},
        {"POST", "/api/items/values", "POST /api/items/values", {}},
        {"GET", "/api/items/values", "/api/items/", {}},
        {"GET", "/api/items/", "/api/items/", {}},
        {"DELETE", "/api/items/i1", "/api/items/", {}},
        {"GET", "/api/items/list/L1", "/api/items/", {}},
        {"get", "/health", "/", {}},
        {"GET", "/nowhere", "/", {}},
        {"GET", "/", "/", {}},
        {"PUT", "/api/auth/users/7", "PUT /api/auth/users/{id}", {{"id", "7"}}},
    };
    const Router r = fullRouter();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto m = r.match(c.method, c.path, "");
        EXPECT_FALSE(m.redirect.has_value());
        EXPECT_EQ(m.pattern(), c.pattern);
        EXPECT_EQ(m.values, c.values);
    }
}

// Covers both causes of a redirect: an unclean path, and a path lacking the slash of a registered
// subtree.
TEST(Router, RedirectsToCleanOrSlashedPaths) {
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        const char* location;
    };
    // "POST /api/items" has its own pattern, so the slash redirect is tried with other methods.
    // "/api/lists//" goes to "/api/lists/": cleaning keeps one slash even though no list pattern
    // ends in one.
    const Case cases[] = {
        {"GET", "/api/items", "", "/api/items/"},
        {"GET", "/api/items", "a=1", "/api/items/?a=1"},
        {"DELETE", "/api/items", "", "/api/items/"},
        {"PUT", "/api/items", "", "/api/items/"},
        {"GET", "//health", "", "/health"},
        {"GET", "/api/./lists", "", "/api/lists"},
        {"GET", "/api/x/../lists", "x=y", "/api/lists?x=y"},
        {"GET", "/../health", "", "/health"},
        {"GET", "/api/lists//", "", "/api/lists/"},
        {"GET", "", "", "/"},
    };
    const Router r = fullRouter();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto m = r.match(c.method, c.path, c.query);
        // ASSERT stops the test here, as the next line dereferences the optional.
        ASSERT_TRUE(m.redirect.has_value());
        EXPECT_EQ(*m.redirect, c.location);
    }
}

TEST(CleanPath, ResolvesSegmentsAndKeepsTheTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../../a", "/a"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"a/b", "/a/b"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(cleanPath(in), want);
        // A path is clean exactly when cleaning leaves it unchanged, so each row tests both
        // functions.
        EXPECT_EQ(isCleanPath(in), std::string_view(in) == want);
    }
}

TEST(Router, ServeSetsPathValuesAndAnswersRedirects) {
    Router r;
    r.handle("GET /api/lists/{id}", [](Request& req) -> asio::awaitable<Response> {
        Response res;
        res.body = std::string(req.pathValue("id"));
        co_return res;
    });
    asio::io_context ioc;
    auto run = [&](std::string method, std::string target) {
        // req stays in this frame until the handler has finished, since serve takes it by
        // reference.
        Request req(std::move(method), std::move(target), {});
        auto fut = asio::co_spawn(ioc, r.serve(req), asio::use_future);
        // run leaves the context stopped when its work runs out, so each later call needs a
        // restart.
        ioc.restart();
        ioc.run();
        // Nothing else drives the context, so calling get before run would block forever.
        return fut.get();
    };
    // "%2F" is split as part of the segment and decoded afterwards, so the handler sees one id.
    EXPECT_EQ(run("GET", "/api/lists/L%2F1?x=1").body, "L/1");
    const auto redirect = run("GET", "/api//lists/L1?x=1");
    EXPECT_EQ(redirect.status, 301u);
    EXPECT_EQ(redirect.headers.get("Location"), "/api/lists/L1?x=1");
    EXPECT_EQ(run("POST", "/api/lists/L1").status, 404u);  // nothing catches it here
}

}  // namespace
}  // namespace wgk::http
