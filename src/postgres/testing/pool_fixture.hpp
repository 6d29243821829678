#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/asio.hpp"
#include "base/testing/wait.hpp"
#include "postgres/pool.hpp"
#include "postgres/testing/test_database.hpp"

namespace wgk::postgres::testing {

/// Runs a coroutine on ioc until it finishes, handling whatever else is queued meanwhile
/// (pool timers keep ioc busy, so run() alone would not return).
template <class T>
T runSync(asio::io_context& ioc, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
    ioc.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (ioc.run_one_for(std::chrono::milliseconds(50)) == 0 && ioc.stopped()) {
            ioc.restart();
        }
    }
    return fut.get();
}

/// One fresh database per suite; per test an io_context and the pools opened on it, closed
/// at the end of the test.
class PoolFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { database() = TestDatabase::create(); }
    static void TearDownTestSuite() { database().reset(); }
    static std::unique_ptr<TestDatabase>& database() {
        static std::unique_ptr<TestDatabase> db;
        return db;
    }

    void SetUp() override { ASSERT_NE(database(), nullptr); }
    void TearDown() override {
        for (auto& p : pools_) {
            p->close();
        }
        pools_.clear();
        ioc_.restart();
        ioc_.run_for(std::chrono::seconds(5));
    }

    /// Opens a pool on the suite's database; cfg.url defaults to it.
    std::shared_ptr<Pool> openPool(Config cfg = {}) {
        if (cfg.url.empty()) cfg.url = database()->url();
        auto r = run(Open(ioc_.get_executor(), cfg));
        if (!r) {
            ADD_FAILURE() << "open pool: " << r.error().message();
            return nullptr;
        }
        pools_.push_back(*r);
        return *r;
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        return runSync(ioc_, std::move(aw));
    }

    /// base::testing::waitUntil with ioc running between the checks, so that the pools' own
    /// timers (health checks, retirement) go on firing while the test waits.
    template <class Done>
    ::testing::AssertionResult waitUntil(Done&& done,
                                         std::chrono::milliseconds timeout,
                                         std::string_view what) {
        return base::testing::waitUntil(
            std::forward<Done>(done), timeout, what, [this](std::chrono::milliseconds pause) {
                run([pause]() -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
                    co_await timer.async_wait(asio::use_awaitable);
                }());
            });
    }

    /// Something a test waits for on ioc, such as runningAtServer.
    using AsyncCondition = std::function<asio::awaitable<bool>()>;

    /// Runs op like a request whose client leaves once `left` holds (checked every
    /// kWaitPause): op's coroutine is cancelled through a parallel group, as the HTTP layer
    /// does. When `left` never holds within ten seconds, the test fails naming `what`.
    template <class T>
    T runCancelledWhen(asio::awaitable<T> op, AsyncCondition left, std::string_view what) {
        return run([&]() -> asio::awaitable<T> {
            auto ex = co_await asio::this_coro::executor;
            auto watch = [&]() -> asio::awaitable<void> {
                constexpr auto kTimeout = std::chrono::seconds(10);
                const auto deadline = std::chrono::steady_clock::now() + kTimeout;
                asio::steady_timer pause(ex);
                while (!co_await left()) {
                    if (std::chrono::steady_clock::now() >= deadline) {
                        ADD_FAILURE() << "waited " << kTimeout.count() << " s for " << what;
                        co_return;
                    }
                    pause.expires_after(base::testing::kWaitPause);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            };
            auto [order, thrown, result, watchThrown] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, std::move(op), asio::deferred),
                    asio::co_spawn(ex, watch, asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (thrown) std::rethrow_exception(thrown);
            if (watchThrown) std::rethrow_exception(watchThrown);
            co_return result;
        }());
    }

    /// A pool that watches the server for runningAtServer, connected beforehand so that it
    /// sees even a short statement under way.
    std::shared_ptr<Pool> openObserver() {
        auto pool = openPool();
        if (pool && !run(pool->exec("SELECT 1"))) ADD_FAILURE() << "the observer cannot connect";
        return pool;
    }

    /// Whether `sql` is running at the server now, as `observer` sees it.
    static AsyncCondition runningAtServer(std::shared_ptr<Pool> observer, std::string sql) {
        return [observer = std::move(observer), sql = std::move(sql)]() -> asio::awaitable<bool> {
            auto r = co_await observer->queryRow(
                "SELECT count(*) FROM pg_stat_activity WHERE query = $1 AND state = 'active' "
                "AND datname = current_database()",
                Params().add(sql));
            co_return r && r->int64(0, 0).value() > 0;
        };
    }

    asio::io_context ioc_;
    std::vector<std::shared_ptr<Pool>> pools_;
};

}  // namespace wgk::postgres::testing
