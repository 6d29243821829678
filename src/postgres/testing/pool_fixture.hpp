#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/asio.hpp"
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

    asio::io_context ioc_;
    std::vector<std::shared_ptr<Pool>> pools_;
};

}  // namespace wgk::postgres::testing
