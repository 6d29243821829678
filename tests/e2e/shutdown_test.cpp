/*
 * Checks how the server process ends on SIGTERM and SIGINT. The SIGTERM test holds one idle and
 * one half-sent connection across the signal, then follows the shutdown in order: idle connection
 * closed, new ones refused, pending sync answered, process gone. The SIGINT test covers a server
 * with nothing to finish.
 */
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;

TEST(Shutdown, SigtermLetsRequestsInFlightFinishAndRefusesNewConnections) {
    RunningServer server;
    ApiClient device(server);

    // A keep-alive connection that has been served and now waits idle.
    RawConnection idle(server.port());
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The server keeps this connection open, so the read is bounded by its 500 ms limit rather
    // than by a close.
    ASSERT_NE(idle.readUntilClosed(500ms).find("200 OK"), std::string::npos);

    // A sync whose body is only half sent when the signal arrives.
    const std::string body = R"({"lists":[{"id":"l1","name":"kept","createdAt":5,"updatedAt":5}]})";
    // Content-Length announces the whole body but only ten bytes follow, which keeps the request
    // unfinished.
    RawConnection sync(server.port());
    ASSERT_TRUE(
        sync.send("POST /api/sync HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer device-token-1"
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
    // Gives the server time to take up the partial request before the signal.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(server.process().pid(), SIGTERM), 0);

    bool closed = false;
    idle.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed) << "the idle connection stayed open";
    bool refused = false;
    // Up to 50 tries, 100 ms apart, allow about five seconds for the listener to close.
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = !RawConnection(server.port()).connected();
        if (!refused) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(refused) << "new connections were still accepted";

    // The rest goes out only after refusal was checked, so a 200 shows that an accepted request
    // outlives the listener.
    ASSERT_TRUE(sync.send(body.substr(10)));
    const auto reply = sync.readUntilClosed(10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);

    const auto status = server.process().wait(30s);
    ASSERT_TRUE(status.has_value()) << "the server kept running";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(server.process().out().find("Wgkonni server stopped on SIGTERM\n"), std::string::npos)
        << server.process().out();
    // Read after the process has exited, so the row must have been committed before the stop.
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
