/*
 * Starts a real server on a database and checks what an operator sees of it: readiness, metrics
 * and the request log. Each test starts its own process with the settings under test in the
 * environment, sends requests over HTTP, then reads the metrics page or the process's output. The
 * metrics tests compare exact counts, so each request made before the scrape matters, and an added
 * one changes the numbers further down. Output that is written behind the responses has to be
 * awaited before it is searched.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_client.hpp"
#include "base/testing/wait.hpp"
#include "support/process.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The scheme is spelled with a capital B because the server refuses "bearer", as the refusals
// tested below show.
HttpReply getWithToken(const std::string& url, const std::string& token) {
    return httpGet(url, {"Authorization: Bearer " + token});
}

TEST(Ready, AnswersOnlyWhileTheDatabaseDoes) {
    RunningServer server;
    const auto up = httpGet(server.url("/ready"));
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.header("Content-Type"), "application/json");
    EXPECT_EQ(up.body, "{\"status\":\"ready\"}\n");

    // Cut the server off its database: no new connections, the open ones ended.
    const std::string name = server.db().name();
    // New connections are barred before the open ones are ended. The other way round, the server
    // could reconnect between the two statements and still answer 200.
    server.db().execAdmin("ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS false");
    server.db().execAdmin(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
    // The time limit makes sure that a lost database gives a prompt 503, not a request that hangs
    // until some connection attempt times out.
    const auto start = std::chrono::steady_clock::now();
    const auto down = httpGet(server.url("/ready"));
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(ApiClient::errorText(down), "Database unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Liveness does not depend on the database.
    EXPECT_EQ(httpGet(server.url("/health")).status, 200);

    // The same process has to recover on the first request after the database is back, without a
    // restart.
    server.db().execAdmin("ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS true");
    EXPECT_EQ(httpGet(server.url("/ready")).status, 200);
}

TEST(Metrics, NeedTheTokenAndCountWhatHappened) {
    RunningServer server(Env{{"METRICS_TOKEN", "scrape-secret"}});
    ApiClient device(server);
    // These three requests are the 3.0 expected below, both in the request counter and in the
    // duration count.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(httpGet(server.url("/health")).status, 200);
    ASSERT_EQ(device.call("GET", "/api/lists/missing").status, 404);
    // One push gives two outcomes: the list is new and is applied, while the value names an item
    // that is not in the push and counts as orphaned. The request still succeeds with 200.
    ASSERT_EQ(device
                  .call("POST",
                        "/api/sync",
                        R"({"lists":[{"id":"l1","name":"L","createdAt":1,"updatedAt":5}],)"
                        R"("itemValues":[{"id":"v1","itemId":"i1","fieldId":"nope","value":"x"}]})")
                  .status,
              200);
    // The same list again, older: not applied.
    ASSERT_EQ(
        device
            .call(
                "POST",
                "/api/sync",
                R"({"lastSyncTimestamp":1,"lists":[{"id":"l1","name":"Old","createdAt":1,"updatedAt":2}]})")
            .status,
        200);

    // An empty entry sends no Authorization header at all. The others cover a wrong token, a
    // scheme in the wrong case, another scheme and a missing token. These five refusals are the
    // 5.0 expected for /metrics below, so an added case changes that number too.
    for (const char* authorization :
         {"", "Bearer wrong", "bearer scrape-secret", "Basic scrape-secret", "Bearer "}) {
        SCOPED_TRACE(authorization);
        std::vector<std::string> headers;
        if (*authorization != 0) headers.push_back(std::string("Authorization: ") + authorization);
        const auto refused = httpGet(server.url("/metrics"), headers);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(ApiClient::errorText(refused), "Metrics token required");
    }

    // The notification hub reads the log after each write through the pool, so a scrape may
    // find its connection in use for a moment; every request's connection must be back.
    HttpReply r;
    // A status other than 200 ends the wait at once, so the assertion after it reports the real
    // failure instead of a timeout. The last page fetched stays in r and is the one examined
    // below; repeated scrapes succeed and so leave the 4xx count alone.
    EXPECT_TRUE(base::testing::waitUntil(
        [&] {
            r = getWithToken(server.url("/metrics"), "scrape-secret");
            return r.status != 200 ||
                   seriesValue(r.body, R"(wgk_db_pool_connections{state="in_use"})") == 0.0;
        },
        10s,
        "every pooled connection back from its request"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& page = r.body;
    EXPECT_EQ(
        seriesValue(page, R"(wgk_http_requests_total{route="/health",method="GET",status="2xx"})"),
        3.0)
        << page;
    // The label holds the route pattern and not the requested id, so ids do not each open a series
    // of their own.
    EXPECT_EQ(
        seriesValue(
            page, R"(wgk_http_requests_total{route="/api/lists/{id}",method="GET",status="4xx"})"),
        1.0);
    // The refused scrapes were counted; this one is counted after its page was rendered.
    EXPECT_EQ(
        seriesValue(page, R"(wgk_http_requests_total{route="/metrics",method="GET",status="4xx"})"),
        5.0);
    EXPECT_EQ(seriesValue(page, R"(wgk_http_request_duration_seconds_count{route="/health"})"),
              3.0);
    // Both pushes succeeded as requests. Their three records split into one applied, one orphaned
    // and, from the second push with updatedAt 2 against the stored 5, one not applied.
    EXPECT_EQ(seriesValue(page, R"(wgk_sync_requests_total{outcome="ok"})"), 2.0);
    EXPECT_EQ(seriesValue(page, R"(wgk_sync_records_total{result="applied"})"), 1.0);
    EXPECT_EQ(seriesValue(page, R"(wgk_sync_records_total{result="not_applied"})"), 1.0);
    EXPECT_EQ(seriesValue(page, R"(wgk_sync_records_total{result="orphaned"})"), 1.0);
    EXPECT_EQ(seriesValue(page, R"(wgk_sync_slots_busy)"), 0.0);
    // Just the applied list wrote a notification; the orphaned value and the older list wrote
    // none.
    EXPECT_EQ(seriesValue(page, R"(wgk_notifications_written_total)"), 1.0);
    EXPECT_EQ(seriesValue(page, R"(wgk_db_pool_connections{state="in_use"})"), 0.0);
    // A missing series reads as 0 here and fails the check, as it also fails the equality checks
    // above.
    EXPECT_GE(seriesValue(page, R"(wgk_db_pool_connections{state="idle"})").value_or(0), 1.0);
    EXPECT_NE(page.find("wgk_build_info{version=\""), std::string::npos);
    // Just the declarations of these two counters are looked for, so the test does not depend on
    // either having a sample.
    EXPECT_NE(page.find("# TYPE wgk_identity_calls_total counter"), std::string::npos);
    EXPECT_NE(page.find("# TYPE wgk_rate_limited_total counter"), std::string::npos);
}

// Every call comes from the same address. The first 30 use up its budget and the last 2 get 429;
// what the first 30 answer does not matter as long as it is not 429.
TEST(Metrics, RateLimitRefusalsAreCountedByLimiter) {
    RunningServer server(Env{{"METRICS_TOKEN", "t"}, {"AUTH_DISABLED", "true"}});
    int refused = 0;
    for (int i = 0; i < 32; ++i) {
        HttpCall c;
        c.method = "POST";
        c.url = server.url("/api/auth/totp/setup");
        if (httpCall(c).status == 429) ++refused;
    }
    ASSERT_EQ(refused, 2);
    const auto page = getWithToken(server.url("/metrics"), "t").body;
    EXPECT_EQ(seriesValue(page, R"(wgk_rate_limited_total{limiter="ip"})"), 2.0) << page;
}

TEST(Metrics, OnTheirOwnAddressAndNotOnTheMainPort) {
    // The port is chosen before the server starts because its address has to be in the environment
    // and is needed again for the scrape.
    const int metricsPort = freePort();
    RunningServer server(Env{{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
    EXPECT_TRUE(server.process().waitForOutput(
        "Metrics listening on 127.0.0.1:" + std::to_string(metricsPort), 5s));
    const std::string base = "http://127.0.0.1:" + std::to_string(metricsPort);
    ASSERT_EQ(httpGet(server.url("/health")).status, 200);
    // No token is configured or sent: on its own address the page is served without one. The
    // request counted there was made on the main port, so both listeners report from the same
    // counters.
    const auto r = httpGet(base + "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(seriesValue(r.body,
                          R"(wgk_http_requests_total{route="/health",method="GET",status="2xx"})"),
              1.0);
    // The metrics listener does not serve the application's routes.
    EXPECT_EQ(httpGet(base + "/health").status, 404);
    // The main port has no metrics page: the path belongs to the web application.
    const auto main = httpGet(server.url("/metrics"));
    // Only the absence of the series is checked, as the status is up to the web application.
    EXPECT_EQ(main.body.find("wgk_http_requests_total"), std::string::npos);
}

// The database is valid, which leaves METRICS_ADDR as the setting that can stop the start.
// Standard error is compared as a whole, so another line printed before the exit would fail the
// test as well.
TEST(Metrics, ABadListenAddressStopsStartUp) {
    const auto db = freshDatabase();
    auto env = baseEnv();
    env["DATABASE_URL"] = db->url();
    env["METRICS_ADDR"] = "localhost";
    Process p(serverBinary(), env);
    EXPECT_EQ(p.wait(30s), 1);
    EXPECT_EQ(p.err(),
              "METRICS_ADDR must be an address and port such as 127.0.0.1:9464, not localhost\n");
}

TEST(RequestLog, OneLinePerRequestWithoutSecrets) {
    RunningServer server(Env{{"REQUEST_LOG", "true"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    ApiClient device(server, "device-secret-token");
    // Secrets are planted in the token, the path, the query and the cookie; the search at the end
    // looks for each of them.
    ASSERT_EQ(device
                  .call("GET",
                        "/api/lists/list-id-secret?token=query-secret&deviceId=d1",
                        "",
                        {"Cookie: auth_session=cookie-secret", "X-Forwarded-For: 198.51.100.7"})
                  .status,
              404);
    ASSERT_EQ(httpGet(server.url("/health")).status, 200);
    HttpCall options;
    options.method = "OPTIONS";
    options.url = server.url("/api/lists?secret=options-secret");
    ASSERT_EQ(httpCall(options).status, 204);

    // The log is written behind the responses, so the line of the last request is awaited before
    // the output is read.
    ASSERT_TRUE(server.process().waitForOutput("route=unmatched", 5s)) << server.process().out();
    const std::string out = server.process().out();
    EXPECT_NE(out.find("[request] method=GET route=/api/lists/{id} status=404 bytes="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("client=198.51.100.7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[request] method=GET route=/health status=200 bytes="), std::string::npos);
    EXPECT_NE(out.find("[request] method=OPTIONS route=unmatched status=204 bytes=0"),
              std::string::npos);
    // The name deviceId is no secret, but finding it would show that the query string had reached
    // the log.
    for (const char* secret : {"device-secret-token",
                               "list-id-secret",
                               "query-secret",
                               "cookie-secret",
                               "options-secret",
                               "deviceId"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    }
}

TEST(RequestLog, OffUnlessAskedFor) {
    // One request has to be served first, or the missing line would prove nothing.
    RunningServer server;
    ASSERT_EQ(httpGet(server.url("/health")).status, 200);
    // The log's writer drains its queue before the server exits: a stopped server has written
    // every line it ever would.
    server.process().terminate();
    ASSERT_TRUE(server.process().wait(30s).has_value()) << "the server kept running";
    EXPECT_EQ(server.process().out().find("[request]"), std::string::npos);
}

}  // namespace
}  // namespace wgk::testing
