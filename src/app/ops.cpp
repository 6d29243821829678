/*
 * Serves the operational side of the server: the readiness probe, the metrics page, the bearer
 * guard around that page, and the gauges that feed it. The probe trusts neither the stop flag nor
 * the pool alone and turns either one's bad news into a 503. The metrics page only renders the
 * registry; registerProcessMetrics fills that registry with callbacks, so it has to run before the
 * pool figures can appear.
 */
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "api/token_guard.hpp"
#include "app/server.hpp"
#include "base/metrics.hpp"
#include "http/json_reply.hpp"

namespace wgk::app {

namespace {

// Short enough for a load balancer's probe to get its answer before its own time limit.
constexpr auto kReadyDeadline = std::chrono::seconds(1);

}  // namespace

asio::awaitable<http::Response> Server::handleReady(http::Request&) {
    using namespace asio::experimental::awaitable_operators;
    // Tested before the query, so a stopping server answers at once and takes no pool connection
    // for the probe.
    if (shuttingDown.load()) co_return http::writeJSONError(503, "Server shutting down");
    asio::steady_timer deadline(co_await asio::this_coro::executor, kReadyDeadline);
    // The loser is cancelled: a query still running at the deadline is cancelled at the server.
    auto first = co_await (db.pool().execScript("") ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means the query ended before the timer, but a query that failed early also ends
    // first, so its result is tested as well. Index 1 is the timer, and both bad cases fall
    // through to the 503 below.
    if (first.index() == 0 && std::get<0>(first).has_value()) {
        co_return http::writeJSON(200, [](json::Writer& w) {
            w.beginObject();
            w.key("status");
            w.string("ready");
            w.endObject();
        });
    }
    co_return http::writeJSONError(503, "Database unavailable");
}

asio::awaitable<http::Response> Server::handleMetrics(http::Request&) {
    http::Response res;
    res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // The figures are a snapshot of this moment, so a stored copy would mislead.
    res.headers.set("Cache-Control", "no-store");
    res.body = base::metrics::registry().render();
    co_return res;
}

http::Handler requireMetricsToken(std::string token, http::Handler next) {
    if (token.empty()) return next;
    // The closure owns the token and the next handler. The coroutine reads both through the
    // closure, which must therefore stay alive until the request has been answered.
    return [token = std::move(token),
            next = std::move(next)](http::Request& req) -> asio::awaitable<http::Response> {
        // Digests of equal length: the time taken tells nothing about the token.
        const std::string given = api::extractBearer(req);
        unsigned char a[SHA256_DIGEST_LENGTH];
        unsigned char b[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
        SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
        // A request without a credential is refused whatever the digests say. Both buffers are
        // arrays, so sizeof covers the whole digest.
        if (given.empty() || CRYPTO_memcmp(a, b, sizeof a) != 0) {
            http::Response res = http::writeJSONError(401, "Metrics token required");
            res.headers.set("WWW-Authenticate", "Bearer");
            co_return res;
        }
        co_return co_await next(req);
    };
}

const char* buildVersion() {
    return WGK_VERSION;
}

void registerProcessMetrics(const std::shared_ptr<postgres::Pool>& pool) {
    auto& r = base::metrics::registry();
    r.gaugeFunction("wgk_build_info",
                    "Always 1; the labels name the build.",
                    {{"version", WGK_VERSION}, {"compiler", "GCC " __VERSION__}},
                    [] { return 1.0; });
    // The registered callbacks hold only a weak pointer, so they never keep the pool alive. Once
    // it is gone they report 0.
    const std::weak_ptr<postgres::Pool> weak = pool;
    const auto read = [weak](auto pick) {
        return [weak, pick]() -> double {
            const auto p = weak.lock();
            return p ? static_cast<double>(pick(p->stats())) : 0.0;
        };
    };
    using Stats = postgres::Pool::Stats;
    // In use is derived: with 10 open and 4 idle connections it reports 6. The same metric name is
    // registered again below with another state label.
    r.gaugeFunction("wgk_db_pool_connections",
                    "Database connections by state (opening ones count as in use).",
                    {{"state", "in_use"}},
                    read([](const Stats& s) { return s.open - s.idle; }));
    r.gaugeFunction("wgk_db_pool_connections",
                    "Database connections by state (opening ones count as in use).",
                    {{"state", "idle"}},
                    read([](const Stats& s) { return s.idle; }));
    r.gaugeFunction("wgk_db_pool_waiters",
                    "Callers waiting for a database connection now.",
                    {},
                    read([](const Stats& s) { return s.waiting; }));
}

}  // namespace wgk::app
