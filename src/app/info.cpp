/*
 * Answers the health, info and tech-stack requests from constants, the clock and the server's
 * appVersion. No handler reads its request or waits on anything, so a healthy answer shows that
 * the process is serving, not that its database can be reached.
 */
#include <boost/version.hpp>
#include <pg_config.h>

#include "app/server.hpp"
#include "base/clock.hpp"
#include "http/json_reply.hpp"

namespace wgk::app {

namespace {

#define WGK_STR2(x) #x
// The extra step lets a macro argument expand before # quotes it; WGK_STR2 alone would quote the
// argument's own name.
#define WGK_STR(x) WGK_STR2(x)

constexpr const char* kRuntime = "C++20, GCC " __VERSION__;
constexpr const char* kWebFramework =
    "Boost.Beast " WGK_STR(BOOST_VERSION_MAJOR) "." WGK_STR(BOOST_VERSION_MINOR) " on Boost.Asio";
// PG_VERSION comes from the headers at build time, so it can differ from the version of the
// connected database.
constexpr const char* kDatabase = "PostgreSQL via libpq " PG_VERSION;

}  // namespace

asio::awaitable<http::Response> Server::handleHealth(http::Request&) {
    const auto now = base::nowMillis();
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("status");
        w.string("ok");
        w.key("timestamp");
        w.integer(now);
        w.endObject();
    });
}

asio::awaitable<http::Response> Server::handleInfo(http::Request&) {
    co_return http::jsonResponse(
        200,
        R"({"mountTypes":[],"name":"Wgkonni","ok":true,"tabs":[{"key":"overview","label":"Overview","token":"/"}]})");
}

asio::awaitable<http::Response> Server::handleTechStack(http::Request&) {
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("appVersion");
        w.string(appVersion);
        w.key("stack");
        w.beginArray();
        // The order of the pairs is the order in the reply.
        for (const auto& [label, value] : {std::pair{"Runtime", kRuntime},
                                           std::pair{"Web Framework", kWebFramework},
                                           std::pair{"Database", kDatabase}}) {
            w.beginObject();
            w.key("label");
            w.string(label);
            w.key("value");
            w.string(value);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    });
}

}  // namespace wgk::app
