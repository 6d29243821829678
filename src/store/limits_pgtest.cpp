/*
 * Exercises the limit counters against a live table: restart of ended windows, digested keys,
 * pruning, concurrent counting and error prefixes. The fixture empties the table before each test,
 * so a test can compare row counts of the whole table. Windows end by the database's clock, so
 * tests poll the table for that instead of sleeping for a window's length.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/testing/wait.hpp"
#include "store/limits.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

using namespace std::chrono_literals;

class LimitsTest : public testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        sql("TRUNCATE wgk_limit_windows");
    }

    // A failed count is recorded and then yields an empty window, so the test goes on with a count
    // of 0. The message is evaluated only when the check fails, when there is an error to read.
    LimitWindow count(std::string_view key,
                      std::chrono::milliseconds window,
                      std::string_view limiter = "ip") {
        auto r = run(countLimit(pool(), limiter, key, window));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : LimitWindow{};
    }

    LimitWindow read(std::string_view key, std::string_view limiter = "ip") {
        auto r = run(readLimit(pool(), limiter, key));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : LimitWindow{};
    }

    // Waits, with a deadline, until all but `running` windows of the table have ended by the
    // database's clock.
    void waitForWindowsToEnd(int running = 0) {
        // The assertion returns from this helper alone: after a timeout the failure is recorded
        // and the calling test continues.
        ASSERT_TRUE(base::testing::waitUntil(
            [&] {
                return column("SELECT count(*) FROM wgk_limit_windows WHERE window_end > now()") ==
                       std::to_string(running);
            },
            10s,
            "the windows to end"));
    }
};

TEST_F(LimitsTest, CountsInAWindowThatRestartsOnceItHasEnded) {
    EXPECT_EQ(read("10.0.0.1").count, 0);
    EXPECT_EQ(read("10.0.0.1").remaining, 0ms);
    for (int i = 1; i <= 3; ++i) {
        const auto w = count("10.0.0.1", 400ms);
        EXPECT_EQ(w.count, i);
        EXPECT_GT(w.remaining, 0ms);
        // The first count gets the full 400, because now() has the same value throughout a
        // statement; later counts get what is left, rounded up.
        EXPECT_LE(w.remaining, 400ms);
    }
    // A read counts nothing; the same key of another limiter is another window.
    EXPECT_EQ(read("10.0.0.1").count, 3);
    EXPECT_EQ(read("10.0.0.1").count, 3);
    EXPECT_EQ(read("10.0.0.1", "failures").count, 0);
    EXPECT_EQ(count("10.0.0.1", 400ms, "failures").count, 1);

    // Counting past the end of the window does not move it.
    const auto before =
        column("SELECT window_end FROM wgk_limit_windows ORDER BY window_end LIMIT 1");
    // The count goes to 4, but the conflict branch keeps the end of the live window, so the 60
    // seconds asked for here have no effect. Had the end moved, the earliest end in the table
    // would be that of the "failures" row.
    count("10.0.0.1", 60'000ms);
    EXPECT_EQ(column("SELECT window_end FROM wgk_limit_windows ORDER BY window_end LIMIT 1"),
              before);

    waitForWindowsToEnd();
    EXPECT_EQ(read("10.0.0.1").count, 0);
    // Nothing has pruned the ended row, which still holds a count of 4. The upsert meets it, takes
    // the new end and sets the count back to 1.
    const auto fresh = count("10.0.0.1", 60'000ms);
    EXPECT_EQ(fresh.count, 1);
    EXPECT_GT(fresh.remaining, 59'000ms);
}

TEST_F(LimitsTest, KeysAreStoredAsDigests) {
    const std::string account = "Someone@Example.org";
    count(account, 60'000ms, "failures");
    count(std::string(200'000, 'x'), 60'000ms, "failures");
    // 32 is the length of the decoded digest in bytes. A single value in the DISTINCT list means
    // the short key and the one of 200,000 characters take the same space.
    EXPECT_EQ(column("SELECT string_agg(DISTINCT length(key)::text, ',') FROM wgk_limit_windows"),
              "32");
    // The search leaves out the first letter, so a copy stored with a lowercase "s" would be found
    // as well.
    EXPECT_EQ(column("SELECT count(*) FROM wgk_limit_windows "
                     "WHERE position(convert_to('omeone', 'UTF8') IN key) > 0"),
              "0");
}

TEST_F(LimitsTest, EndedWindowsGoAsNewOnesAreCounted) {
    for (int i = 0; i < 100; ++i) count("old-" + std::to_string(i), 50ms);
    waitForWindowsToEnd();
    // Each count removes up to kLimitPruneBatch ended windows besides adding its own.
    for (int i = 0; i < 5; ++i) count("new-" + std::to_string(i), 60'000ms);
    EXPECT_EQ(column("SELECT count(*) FROM wgk_limit_windows"),
              std::to_string(100 - 5 * kLimitPruneBatch + 5));
    // Fifteen more counts can remove 15 * 8 = 120 ended rows, more than are left, so just the
    // twenty live windows remain.
    for (int i = 5; i < 20; ++i) count("new-" + std::to_string(i), 60'000ms);
    EXPECT_EQ(column("SELECT count(*) FROM wgk_limit_windows"), "20");
    // An ended window of the counted key is restarted, not pruned under the count.
    count("again", 50ms);
    waitForWindowsToEnd(20);
    EXPECT_EQ(count("again", 60'000ms).count, 1);
}

TEST_F(LimitsTest, ConcurrentCountsFromSeveralConnectionsCountEveryRequestOnce) {
    // Four pools stand for four processes; each runs several counts at once.
    std::vector<std::shared_ptr<postgres::Pool>> pools;
    for (int i = 0; i < 4; ++i) {
        pools.push_back(openPool());
        ASSERT_NE(pools.back(), nullptr);
    }
    constexpr int kWorkers = 12;
    constexpr int kEach = 25;
    auto worker =
        [](std::shared_ptr<postgres::Pool> p) -> asio::awaitable<std::vector<std::int64_t>> {
        std::vector<std::int64_t> seen;
        for (int i = 0; i < kEach; ++i) {
            auto w = co_await countLimit(*p, "login_account", "shared", 60'000ms);
            // A failed count becomes -1, which is not among the wanted totals, so the comparison
            // below reports it.
            seen.push_back(w ? w->count : -1);
        }
        co_return seen;
    };
    std::vector<std::future<std::vector<std::int64_t>>> runs;
    for (int i = 0; i < kWorkers; ++i) {
        // Twelve workers over four pools make three per pool. Each coroutine holds its own
        // shared_ptr to the pool, taken by value, so the pool lives as long as the worker's frame.
        runs.push_back(asio::co_spawn(ioc_, worker(pools[i % pools.size()]), asio::use_future));
    }
    std::vector<std::int64_t> all;
    for (auto& f : runs) {
        // A context that has run out of work stays stopped, and run_one_for would return at once
        // without this restart. Driving it for one future also advances the other workers.
        ioc_.restart();
        while (f.wait_for(0s) != std::future_status::ready) ioc_.run_one_for(50ms);
        const auto seen = f.get();
        all.insert(all.end(), seen.begin(), seen.end());
    }
    // Every count saw a distinct total: none was lost or counted twice.
    std::sort(all.begin(), all.end());
    // 12 * 25 = 300 counts must give exactly 1 to 300 once sorted; a lost update would show up as
    // a repeated total.
    std::vector<std::int64_t> want(kWorkers * kEach);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::int64_t>(i) + 1;
    EXPECT_EQ(all, want);
    EXPECT_EQ(read("shared", "login_account").count, kWorkers * kEach);
    for (auto& p : pools) p->close();
}

TEST_F(LimitsTest, FailuresCarryTheirPrefix) {
    // Without the table both statements fail at the server, so the errors come from the execution
    // itself and not from reading a row.
    sql("DROP TABLE wgk_limit_windows");
    auto counted = run(countLimit(pool(), "ip", "k", 1000ms));
    ASSERT_FALSE(counted);
    EXPECT_TRUE(counted.error().message().starts_with("count limit: "))
        << counted.error().message();
    auto read = run(readLimit(pool(), "ip", "k"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("read limit: ")) << read.error().message();
}

}  // namespace
}  // namespace wgk::store
