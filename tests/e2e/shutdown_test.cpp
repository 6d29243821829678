/*
 * Sends real SIGTERM and SIGINT to a server process and checks what clients, the log, the exit
 * status and the database show afterwards. Each test starts its own RunningServer, signals it and
 * waits for the exit. Where the outcome depends on a state, such as a busy slot or a running
 * drain, the test first waits to see that state, or the signal could arrive before it exists.
 * Elapsed times tell a completed drain from one cut short.
 */
#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "api_client.hpp"
#include "base/testing/wait.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

TEST(Shutdown, SigtermLetsRequestsInFlightFinishAndRefusesNewConnections) {
    RunningServer server(std::map<std::string, std::string>{{"METRICS_TOKEN", kMetricsToken}});
    ApiClient device(server);

    // A keep-alive connection that has been served and now waits idle.
    RawConnection idle(server.port());
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Reading the reply first proves the connection was accepted and served, so its later close is
    // that of an idle connection and not of one still queued.
    ASSERT_NE(idle.readUntil("\"status\":\"ok\"", 10s).find("200 OK"), std::string::npos);

    // A sync whose body is only half sent when the signal arrives.
    const std::string body = R"({"lists":[{"id":"l1","name":"kept","createdAt":5,"updatedAt":5}]})";
    RawConnection sync(server.port());
    // Content-Length announces the whole body but only its first 10 bytes follow, so the server
    // must keep waiting for the rest.
    ASSERT_TRUE(
        sync.send("POST /api/sync HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer device-token-1"
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
    // In flight once it holds a slot: the sync takes one before it reads its body.
    ASSERT_TRUE(
        base::testing::waitUntil([&] { return server.metric("wgk_sync_slots_busy") == 1.0; },
                                 10s,
                                 "the half-sent sync to take a slot"));
    ASSERT_EQ(kill(server.process().pid(), SIGTERM), 0);

    bool closed = false;
    idle.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed) << "the idle connection stayed open";
    // Each try opens a fresh connection and drops it at once; the listener may close a little
    // after the idle connection does, hence the polling.
    EXPECT_TRUE(base::testing::waitUntil([&] { return !RawConnection(server.port()).connected(); },
                                         5s,
                                         "new connections to be refused"));

    // Sent only after new connections are refused, so a 200 shows that closing the listener left
    // the running request alone.
    ASSERT_TRUE(sync.send(body.substr(10)));
    const auto reply = sync.readUntilClosed(10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.substr(0, 300);
    // The request did not ask for a close, so this header comes from the server's own decision to
    // stop reusing the connection.
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);

    const auto status = server.process().wait(30s);
    ASSERT_TRUE(status.has_value()) << "the server kept running";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(server.process().out().find("Wgkonni server stopped on SIGTERM\n"), std::string::npos)
        << server.process().out();
    // The reply alone would not prove the write was committed; the row is read from the database
    // after the process has gone.
    EXPECT_EQ(server.db().scalar("SELECT name FROM lists WHERE id = 'l1'"), "kept");
}

TEST(Shutdown, SigintStopsAnIdleServerAtOnce) {
    RunningServer server;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.process().pid(), SIGINT), 0);
    const auto status = server.process().wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(server.process().out().find("Wgkonni server stopped on SIGINT\n"), std::string::npos);
    EXPECT_EQ(server.process().err().find("ERROR: AddressSanitizer"), std::string::npos);
}

// A drain takes the process out of a balancer's rotation before its port closes: /ready fails
// while everything else is served, then the process stops as it does without one.
TEST(Shutdown, SigtermDrainsWithReadyFailingThenStops) {
    RunningServer server(Env{{"SHUTDOWN_DRAIN_MS", "3000"}});
    ApiClient device(server);
    ASSERT_EQ(httpGet(server.url("/ready")).status, 200);

    // Taken before the signal, so both time checks below count from a moment no later than the
    // start of the drain.
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.process().pid(), SIGTERM), 0);
    // Requests sent before this line appears could be answered by a server that has not yet seen
    // the signal, and /ready would still say 200.
    ASSERT_TRUE(server.process().waitForOutput("Wgkonni server draining for 3 s on SIGTERM\n", 5s))
        << server.process().out();
    const auto ready = httpGet(server.url("/ready"));
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ApiClient::errorText(ready), "Server shutting down");
    EXPECT_EQ(httpGet(server.url("/health")).status, 200);
    const auto sync =
        device.call("POST",
                    "/api/sync",
                    R"({"lists":[{"id":"l1","name":"drained","createdAt":5,"updatedAt":5}]})");
    EXPECT_EQ(sync.status, 200) << sync.body;
    const auto lists = device.call("GET", "/api/lists");
    EXPECT_EQ(lists.status, 200) << lists.body;
    // Past 3 s the drain could be over, and the answers above would say nothing about it.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s)
        << "the requests outlasted the drain";

    const auto status = server.process().wait(30s);
    ASSERT_TRUE(status.has_value()) << "the server kept running";
    EXPECT_EQ(*status, 0);
    // The lower bound shows that the server used the whole drain although no request was left
    // running.
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 3s);
    const auto out = server.process().out();
    const auto draining = out.find("Wgkonni server draining for 3 s on SIGTERM\n");
    const auto stopped = out.find("Wgkonni server stopped on SIGTERM\n");
    EXPECT_NE(draining, std::string::npos) << out;
    EXPECT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(draining, stopped) << out;
    EXPECT_EQ(server.db().scalar("SELECT name FROM lists WHERE id = 'l1'"), "drained");
}

TEST(Shutdown, ASecondSignalOrSigintStopsWithoutTheRestOfTheDrain) {
    struct Case {
        const char* name;
        int first;
        int second;  // 0: none
        const char* stopLine;
    };
    // A drain of 60 s against a wait of 20 s: the process can only exit in time if the drain is
    // skipped or cut short. In the second case the stop line still names SIGTERM, the signal that
    // began the shutdown.
    const Case cases[] = {
        {"SIGTERM twice", SIGTERM, SIGTERM, "Wgkonni server stopped on SIGTERM\n"},
        {"SIGINT during the drain", SIGTERM, SIGINT, "Wgkonni server stopped on SIGTERM\n"},
        {"SIGINT alone", SIGINT, 0, "Wgkonni server stopped on SIGINT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningServer server(Env{{"SHUTDOWN_DRAIN_MS", "60000"}});
        // Serving: a signal before that stops a server that was never ready without a drain.
        ASSERT_EQ(httpGet(server.url("/health")).status, 200);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(server.process().pid(), c.first), 0);
        if (c.second != 0) {
            // The second signal must find the drain running. Two SIGTERMs sent back to back could
            // merge, since a pending standard signal is not queued twice.
            ASSERT_TRUE(server.process().waitForOutput("draining for 60 s on SIGTERM", 5s));
            ASSERT_EQ(kill(server.process().pid(), c.second), 0);
        }
        const auto status = server.process().wait(20s);
        ASSERT_TRUE(status.has_value()) << "the server kept running";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        const auto out = server.process().out();
        EXPECT_NE(out.find(c.stopLine), std::string::npos) << out;
        if (c.second == 0) {
            // SIGINT as the first signal starts no drain at all, even with one configured.
            EXPECT_EQ(out.find("draining"), std::string::npos) << out;
        }
    }
}

// A client that connected while the port was open is answered even when its request arrives
// after the drain ended and the listener closed.
TEST(Shutdown, AConnectionOpenedDuringTheDrainIsAnsweredAfterIt) {
    RunningServer server(Env{{"SHUTDOWN_DRAIN_MS", "1000"}});
    ASSERT_EQ(httpGet(server.url("/health")).status, 200);
    ASSERT_EQ(kill(server.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(server.process().waitForOutput("draining for 1 s on SIGTERM", 5s));
    // Opened during the drain and left silent, so the server has no request to finish on it when
    // the listener closes.
    RawConnection late(server.port());
    ASSERT_TRUE(late.connected());

    // The drain has ended once the listener is closed.
    ASSERT_TRUE(base::testing::waitUntil(
        [&] { return !RawConnection(server.port()).connected(); }, 10s, "the listener to close"));
    ASSERT_TRUE(late.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool closed = false;
    const auto reply = late.readUntilClosed(5s, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.substr(0, 300);
    EXPECT_TRUE(closed) << "the connection stayed open after the stop";

    const auto status = server.process().wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const auto out = server.process().out();
    EXPECT_NE(out.find("Wgkonni server stopped on SIGTERM\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("cut off"), std::string::npos) << out;
}

}  // namespace
}  // namespace wgk::testing
