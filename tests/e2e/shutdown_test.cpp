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

TEST(Shutdown, SigtermLetsRequestsInFlightFinishAndRefusesNewConnections) {
    RunningServer server(std::map<std::string, std::string>{{"METRICS_TOKEN", kMetricsToken}});
    ApiClient device(server);

    // A keep-alive connection that has been served and now waits idle.
    RawConnection idle(server.port());
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_NE(idle.readUntil("\"status\":\"ok\"", 10s).find("200 OK"), std::string::npos);

    // A sync whose body is only half sent when the signal arrives.
    const std::string body = R"({"lists":[{"id":"l1","name":"kept","createdAt":5,"updatedAt":5}]})";
    RawConnection sync(server.port());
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
    EXPECT_TRUE(base::testing::waitUntil([&] { return !RawConnection(server.port()).connected(); },
                                         5s,
                                         "new connections to be refused"));

    ASSERT_TRUE(sync.send(body.substr(10)));
    const auto reply = sync.readUntilClosed(10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);

    const auto status = server.process().wait(30s);
    ASSERT_TRUE(status.has_value()) << "the server kept running";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(server.process().out().find("Wgkonni server stopped on SIGTERM\n"), std::string::npos)
        << server.process().out();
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

}  // namespace
}  // namespace wgk::testing
