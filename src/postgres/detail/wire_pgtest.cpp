/*
 * Checks the deadlines of Wire, once against a listener that never answers and once against a real
 * server. Both tests drive the coroutines to their end through the fixture's run. The second goes
 * on using the same connection after a timeout, which shows that an expired wait leaves the libpq
 * state intact.
 */
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "postgres/detail/wire.hpp"
#include "postgres/testing/pool_fixture.hpp"

namespace wgk::postgres::detail {
namespace {

using namespace std::chrono_literals;
using base::Errc;
using Clock = std::chrono::steady_clock;

class WireTest : public testing::PoolFixture {
protected:
    // On the heap: the fixture's runner needs a result it can default-construct.
    base::Result<std::unique_ptr<Wire>> connect(const ConnectSettings& settings) {
        // The closure holds its captures by reference and lives to the end of this full
        // expression, so run must finish the coroutine before it returns.
        return run([&]() -> asio::awaitable<base::Result<std::unique_ptr<Wire>>> {
            auto wire = co_await Wire::connect(ioc_.get_executor(), settings);
            if (!wire) co_return wire.error();
            co_return std::make_unique<Wire>(std::move(*wire));
        }());
    }
};

TEST_F(WireTest, ConnectGivesUpAtItsTimeout) {
    // Takes the connection (the kernel completes the handshake) and never answers it.
    asio::ip::tcp::acceptor silent(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    ConnectSettings settings;
    settings.keywords = {"host", "port", "user", "dbname"};
    // The acceptor was bound to port 0, so the port the system picked is read back here.
    settings.values = {"127.0.0.1", std::to_string(silent.local_endpoint().port()), "x", "x"};
    settings.connectTimeout = 200ms;

    const auto start = Clock::now();
    auto wire = connect(settings);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().code(), Errc::kTimeout) << wire.error().message();
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(WireTest, AWaitGivesUpAtItsDeadlineAndLeavesTheStatementToRead) {
    auto pool = openPool();
    ASSERT_NE(pool, nullptr);
    auto connected = connect(pool->connectSettings());
    ASSERT_TRUE(connected) << connected.error().message();
    Wire& wire = **connected;
    ASSERT_EQ(PQsendQuery(wire.pg(), "SELECT 42 FROM pg_sleep(0.3)"), 1);
    ASSERT_FALSE(run(wire.flush(kNoDeadline)));

    const auto start = Clock::now();
    // 50 ms falls well inside the 300 ms the statement sleeps, so nothing can be there to read
    // yet.
    auto early = run(wire.receive(Clock::now() + 50ms));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->code(), Errc::kTimeout) << early->message();
    EXPECT_LT(Clock::now() - start, 250ms);

    // Giving up is the caller's choice: the statement's result still comes.
    while (PQisBusy(wire.pg()) != 0) {
        // One read may bring only part of the result, and PQgetResult would block while libpq is
        // still busy.
        auto failed = run(wire.receive(kNoDeadline));
        ASSERT_FALSE(failed) << failed->message();
    }
    const Rows rows(PQgetResult(wire.pg()));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.text(0, 0), "42");
}

}  // namespace
}  // namespace wgk::postgres::detail
