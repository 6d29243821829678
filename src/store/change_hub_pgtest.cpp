#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "base/testing/wait.hpp"
#include "store/change_hub.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChangeHubTest : public testing::StoreFixture {
protected:
    void TearDown() override {
        if (hub_) hub_->stop();
        StoreFixture::TearDown();
    }

    std::shared_ptr<ChangeHub> startHub(ChangeHub::Options options = {}) {
        hub_ = std::make_shared<ChangeHub>(ioc_.get_executor(), pool_, options);
        hub_->start();
        return hub_;
    }

    std::int64_t dbNow() {
        return query("SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint")
            .int64(0, 0)
            .value();
    }

    base::Result<ChangeDelivery> next(ChangeSubscription& sub, Clock::duration wait) {
        return run(hub_->next(sub, Clock::now() + wait));
    }

    // Lets the hub work (it runs on the test's io_context) for a while.
    static asio::awaitable<void> sleepFor(Clock::duration d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    // Subscribes on the calling coroutine's thread and collects `n` events.
    asio::awaitable<std::vector<NotificationEvent>> listen(std::int64_t cursor,
                                                           std::string deviceId,
                                                           std::size_t n) {
        auto sub = hub_->subscribe(co_await asio::this_coro::executor, cursor, deviceId, true);
        std::vector<NotificationEvent> seen;
        while (sub && seen.size() < n) {
            auto got = co_await hub_->next(sub, Clock::now() + 10s);
            if (!got || got->events.empty()) break;
            for (const auto& e : got->events) seen.push_back(e->event);
        }
        co_return seen;
    }

    // Lets the hub work until every future is ready, or `limit` passes.
    template <class T>
    static asio::awaitable<void> awaitAll(std::vector<std::future<T>>& futures,
                                          Clock::duration limit) {
        const auto until = Clock::now() + limit;
        for (auto& f : futures) {
            while (f.wait_for(0s) != std::future_status::ready && Clock::now() < until) {
                co_await sleepFor(5ms);
            }
        }
    }

    // Threads of their own running io_contexts, as the server's are; they outlive the hub's
    // stop in TearDown, which posts to them.
    struct Threads {
        explicit Threads(std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                contexts.push_back(std::make_unique<asio::io_context>());
                guards.push_back(asio::make_work_guard(*contexts.back()));
            }
            for (auto& c : contexts) threads.emplace_back([&ioc = *c] { ioc.run(); });
        }
        ~Threads() {
            guards.clear();
            for (auto& t : threads) t.join();
        }
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
        std::vector<std::thread> threads;
    };

    std::shared_ptr<ChangeHub> hub_;
    std::unique_ptr<Threads> threads_;
};

// A transaction that began before a change and is still open holds the safe point below the
// change: the hub must come back for the change once that transaction ends.
TEST_F(ChangeHubTest, ASignalledChangeBehindAnOpenTransactionArrivesWhenItEnds) {
    startHub();
    auto sub = hub_->subscribe(ioc_.get_executor(), dbNow() - 1, "", false);
    ASSERT_TRUE(sub);

    PGconn* held = PQconnectdb(database()->url().c_str());
    ASSERT_EQ(PQstatus(held), CONNECTION_OK);
    PQclear(PQexec(held, "BEGIN; SELECT 1"));
    ASSERT_TRUE(run(enqueueNotification(pool(), "", "created", "list", "late", "late")));

    auto early = next(sub, 700ms);
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_TRUE(early->events.empty()) << "an event was handed out above the safe point";
    EXPECT_EQ(early->end, ChangeDelivery::End::kTimeout);

    PQclear(PQexec(held, "COMMIT"));
    PQfinish(held);
    auto got = next(sub, 5s);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->events.size(), 1u);
    EXPECT_EQ(got->events[0]->event.entityId, "late");
}

// A subscriber far behind reads for itself a page at a time: every event once, oldest first,
// and the page cap never splits a group of one createdAt.
TEST_F(ChangeHubTest, ALaggingSubscriberGetsEveryEventOnceInOrder) {
    sql("INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, createdat) "
        "SELECT 'n' || i, CASE WHEN i % 10 = 0 THEN 'me' END, 'created', 'list', 1000 + i / 3 "
        "FROM generate_series(1, 1300) AS i");
    startHub();
    auto sub = hub_->subscribe(ioc_.get_executor(), 0, "me", true);
    ASSERT_TRUE(sub);
    std::vector<NotificationEvent> seen;
    while (seen.size() < 1170) {
        auto got = next(sub, 5s);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->end, ChangeDelivery::End::kNone) << "after " << seen.size();
        ASSERT_FALSE(got->events.empty());
        // Whole groups only: a delivery ends where the next one's first createdAt starts.
        if (!seen.empty()) {
            EXPECT_LT(seen.back().createdAt, got->events.front()->event.createdAt);
        }
        for (const auto& e : got->events) seen.push_back(e->event);
    }
    std::set<std::string> ids;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ids.insert(seen[i].id);
        EXPECT_NE(seen[i].deviceIdOrigin, "me");
        if (i > 0) {
            EXPECT_LE(seen[i - 1].createdAt, seen[i].createdAt);
        }
    }
    EXPECT_EQ(ids.size(), 1170u);
    EXPECT_EQ(hub_->openStreams(), 1u);
}

// A database restart drops the pool's connections under a subscriber that reads for itself;
// its read is tried again within its wait instead of ending the stream.
TEST_F(ChangeHubTest, ALaggingSubscribersReadOutlivesALostConnection) {
    sql("INSERT INTO notifications (id, eventtype, entitytype, createdat) "
        "VALUES ('n1', 'created', 'list', 1000)");
    startHub();
    auto sub = hub_->subscribe(ioc_.get_executor(), 0, "", true);
    ASSERT_TRUE(sub);
    auto first = next(sub, 5s);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->events.size(), 1u);

    PGconn* admin = PQconnectdb(database()->url().c_str());
    ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
    const std::string others =
        "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    PQclear(PQexec(admin, ("SELECT pg_terminate_backend(pid) " + others).c_str()));
    EXPECT_TRUE(base::testing::waitUntil(
        [&] {
            PGresult* left = PQexec(admin, ("SELECT count(*) " + others).c_str());
            const bool gone = std::string(PQgetvalue(left, 0, 0)) == "0";
            PQclear(left);
            return gone;
        },
        5s,
        "the terminated backends to go"));
    PQfinish(admin);

    // Far behind the hub, so it reads for itself, on a connection used a moment ago.
    auto late = hub_->subscribe(ioc_.get_executor(), 0, "", true);
    ASSERT_TRUE(late);
    auto got = next(late, 5s);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->events.size(), 1u);
    EXPECT_EQ(got->events[0]->event.id, "n1");
}

// Listeners on several threads, one joining its thread after the writes with the hub ahead of
// it: each gets every event once, oldest first, its own device's left out.
TEST_F(ChangeHubTest, ListenersOnEveryThreadGetEveryEventOnce) {
    startHub();
    threads_ = std::make_unique<Threads>(4);
    auto& contexts = threads_->contexts;
    const std::int64_t from = dbNow() - 1;
    const std::vector<std::string> devices{"", "me", ""};
    std::vector<std::future<std::vector<NotificationEvent>>> listeners;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::size_t want = devices[i].empty() ? 30 : 24;
        listeners.push_back(
            asio::co_spawn(*contexts[i], listen(from, devices[i], want), asio::use_future));
    }
    for (int i = 0; i < 30; ++i) {
        const std::string id = "e" + std::to_string(i);
        ASSERT_TRUE(
            run(enqueueNotification(pool(), i % 5 == 0 ? "me" : "", "created", "list", id, id)));
    }
    listeners.push_back(asio::co_spawn(*contexts[3], listen(from, "", 30), asio::use_future));
    run(awaitAll(listeners, 20s));

    for (std::size_t i = 0; i < listeners.size(); ++i) {
        SCOPED_TRACE("listener " + std::to_string(i));
        ASSERT_EQ(listeners[i].wait_for(0s), std::future_status::ready);
        const auto seen = listeners[i].get();
        const bool isMe = i < devices.size() && devices[i] == "me";
        std::set<std::string> ids;
        for (std::size_t k = 0; k < seen.size(); ++k) {
            ids.insert(seen[k].entityId);
            if (isMe) {
                EXPECT_NE(seen[k].deviceIdOrigin, "me");
            }
            if (k > 0) {
                EXPECT_LE(seen[k - 1].createdAt, seen[k].createdAt);
            }
        }
        EXPECT_EQ(seen.size(), isMe ? 24u : 30u);
        EXPECT_EQ(ids.size(), seen.size()) << "an event came twice";
    }
}

TEST_F(ChangeHubTest, ASubscriberThatDoesNotKeepUpIsDroppedButABigStretchIsTakenWhole) {
    ChangeHub::Options options;
    options.maxQueued = 3;
    startHub(options);
    const std::int64_t from = dbNow() - 1;
    auto sub = hub_->subscribe(ioc_.get_executor(), from, "", true);
    ASSERT_TRUE(sub);
    // A subscriber that keeps up: once the hub has handed it a stretch, it has handed the
    // same stretch to the slow one.
    auto probe = hub_->subscribe(ioc_.get_executor(), from, "", false);
    ASSERT_TRUE(probe);
    const auto probeTakes = [&](std::size_t n) {
        std::size_t taken = 0;
        while (taken < n) {
            auto got = next(probe, 5s);
            if (!got || got->events.empty()) break;
            taken += got->events.size();
        }
        return taken == n;
    };
    // More than the buffer in one statement, taken at once: no reason to drop the reader.
    sql("INSERT INTO notifications (id, eventtype, entitytype) "
        "SELECT 'big' || i, 'created', 'list' FROM generate_series(1, 5) AS i");
    auto big = next(sub, 5s);
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(big->end, ChangeDelivery::End::kNone);
    EXPECT_EQ(big->events.size(), 5u);
    ASSERT_TRUE(probeTakes(5)) << "the probe missed the big stretch";

    // Three events left untaken, then more on top of them: a slow reader.
    sql("INSERT INTO notifications (id, eventtype, entitytype) "
        "SELECT 'slow' || i, 'created', 'list' FROM generate_series(1, 3) AS i");
    ASSERT_TRUE(probeTakes(3)) << "the hub did not hand out the three events";
    sql("INSERT INTO notifications (id, eventtype, entitytype) VALUES ('more', 'created', 'list')");
    ASSERT_TRUE(probeTakes(1)) << "the hub did not hand out the one more";
    auto got = next(sub, 5s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->end, ChangeDelivery::End::kOverflow);
    EXPECT_TRUE(got->events.empty());
}

// A stretch is rendered once and shared, but only with subscribers that take all of it: a
// device must never be sent the rendering that holds its own changes.
TEST_F(ChangeHubTest, AStretchIsRenderedOnceForTheSubscribersThatTakeItWhole) {
    ChangeHub::Options options;
    const auto render = [](const SharedEvents& events) {
        std::string text;
        for (const auto& e : events) text += e->event.id + "|";
        return text;
    };
    options.render = render;
    startHub(options);
    const std::int64_t from = dbNow() - 1;
    auto all = hub_->subscribe(ioc_.get_executor(), from, "", true);
    auto me = hub_->subscribe(ioc_.get_executor(), from, "me", true);
    ASSERT_TRUE(all && me);
    // Whatever stretches the hub reads these in, a delivery's texts are its events.
    const auto collect = [&](ChangeSubscription& sub, std::size_t n) {
        std::string events;
        std::string texts;
        while (events.size() < 2 * n) {
            auto got = next(sub, 5s);
            if (!got || got->events.empty()) break;
            std::string shared;
            for (const auto& t : got->texts) shared += *t;
            if (!shared.empty()) {
                EXPECT_EQ(shared, render(got->events));
            }
            events += render(got->events);
            texts += shared;
        }
        return std::pair(events, texts);
    };

    // A subscriber that joined behind the hub reads its gap for itself, unrendered; it is in
    // step with the hub once a stretch came from the hub.
    for (int i = 0; i < 20; ++i) {
        sql("INSERT INTO notifications (id, eventtype, entitytype) VALUES ('w" + std::to_string(i) +
            "', 'created', 'list')");
        auto a = next(all, 5s);
        auto m = next(me, 5s);
        ASSERT_TRUE(a && m);
        if (!a->texts.empty() && !m->texts.empty()) break;
    }

    sql("INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype) VALUES "
        "('a', NULL, 'created', 'list'), ('b', 'me', 'created', 'list'), "
        "('c', 'other', 'created', 'list')");
    const auto [every, everyShared] = collect(all, 3);
    EXPECT_EQ(every, "a|b|c|");
    EXPECT_EQ(everyShared, "a|b|c|");
    const auto [mine, mineShared] = collect(me, 2);
    EXPECT_EQ(mine, "a|c|");
    EXPECT_EQ(mineShared.find('b'), std::string::npos) << mineShared;

    sql("INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype) "
        "VALUES ('d', 'other', 'created', 'list')");
    auto toAll = next(all, 5s);
    auto toMe = next(me, 5s);
    ASSERT_TRUE(toAll && toMe);
    ASSERT_EQ(toAll->texts.size(), 1u);
    ASSERT_EQ(toMe->texts.size(), 1u);
    EXPECT_EQ(*toMe->texts[0], "d|");
    EXPECT_EQ(toAll->texts[0], toMe->texts[0]) << "rendered twice";
}

TEST_F(ChangeHubTest, StreamsAreCappedAndAStoppedHubRefusesAndEndsWaits) {
    ChangeHub::Options options;
    options.maxStreams = 1;
    startHub(options);
    ChangeHub::Refusal why{};
    auto first = hub_->subscribe(ioc_.get_executor(), 0, "", true, &why);
    ASSERT_TRUE(first);
    EXPECT_FALSE(hub_->subscribe(ioc_.get_executor(), 0, "", true, &why));
    EXPECT_EQ(why, ChangeHub::Refusal::kTooMany);
    // Long polls do not count against the cap.
    auto poll = hub_->subscribe(ioc_.get_executor(), dbNow() - 1, "", false, &why);
    ASSERT_TRUE(poll);

    hub_->stop();
    const auto started = Clock::now();
    auto got = next(poll, 10s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->end, ChangeDelivery::End::kStopped);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_FALSE(hub_->subscribe(ioc_.get_executor(), 0, "", false, &why));
    EXPECT_EQ(why, ChangeHub::Refusal::kStopped);
}

}  // namespace
}  // namespace wgk::store
