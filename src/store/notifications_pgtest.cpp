/*
 * Checks the notification log against a live database: what an enqueue stores, how a failed one
 * leaves the caller's transaction, and which events a poll returns in what order. Tests of
 * enqueuing let the database stamp the time, while tests of polling insert rows with chosen ids
 * and times and compare the ids that come back. A poll sees just the rows below its safe point, so
 * a test whose rows carry the current time first waits for the clock to pass it.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "base/clock.hpp"
#include "base/testing/wait.hpp"
#include "store/entity_store.hpp"
#include "store/notifications.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

using base::Result;
using postgres::Tx;
using testing::joinIds;

// An age of zero makes a poll take a new safe point. With the default age it could reuse one taken
// before the test wrote its rows, and so leave them out.
constexpr std::chrono::milliseconds kFresh{0};

class NotificationsTest : public testing::StoreFixture {
protected:
    // Inserts notifications with fixed ids so that polls can be compared by id.
    void insertEvent(std::string id, std::optional<std::string> origin, std::int64_t createdAt) {
        postgres::Params p;
        // A missing origin is bound as NULL. The view points into the parameter, which lives until
        // the query has returned.
        p.add(id).add(origin ? std::optional<std::string_view>(*origin) : std::nullopt);
        p.add(createdAt);
        query(
            "INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, createdat) "
            "VALUES ($1, $2, 'updated', 'list', $3)",
            p);
    }

    // A failed poll yields a text that matches no expected id list; an empty string would pass for
    // a page without events.
    std::string poll(std::int64_t since, std::string deviceId) {
        auto r = run(pollNotifications(pool(), since, deviceId, kFresh));
        EXPECT_TRUE(r) << r.error().message();
        return r ? joinIds(r->events) : "<error>";
    }
};

TEST_F(NotificationsTest, EmptyStringsAreStoredAsNullAndTheDatabaseStampsTheTime) {
    const std::int64_t before = base::nowMillis();
    ASSERT_TRUE(run(enqueueNotification(pool(), "", "deleted", "field", "", "")));
    ASSERT_TRUE(run(enqueueNotification(pool(), "dev", "created", "list", "l1", "l1")));
    // A single space is not empty, so it is stored as it is and not as NULL.
    ASSERT_TRUE(run(enqueueNotification(pool(), " ", "updated", "item", " ", "l1")));
    // Ordering by event type puts the rows as created, deleted, updated. The coalesce calls are
    // needed because joining NULL to a text gives NULL, which would swallow the whole row.
    EXPECT_EQ(column("SELECT coalesce(deviceidorigin, '<null>') || '|' || "
                     "coalesce(entityid, '<null>') || '|' || coalesce(listid, '<null>') "
                     "FROM notifications ORDER BY eventtype"),
              "dev|l1|l1,<null>|<null>|<null>, | |l1");

    // A poll returns only what lies before the moment it starts.
    ASSERT_TRUE(base::testing::waitForClockPast(
        std::stoll(column("SELECT max(createdat) FROM notifications"))));
    auto page = run(pollNotifications(pool(), 0, "", kFresh));
    ASSERT_TRUE(page) << page.error().message();
    const std::int64_t after = base::nowMillis();
    ASSERT_EQ(page->events.size(), 3u);
    // These bounds compare the process's clock with the database's, so the test needs both to
    // agree to the millisecond.
    EXPECT_GE(page->safePoint, before);
    EXPECT_LE(page->safePoint, after);
    auto deleted = std::find_if(page->events.begin(), page->events.end(), [](const auto& e) {
        return e.eventType == "deleted";
    });
    ASSERT_NE(deleted, page->events.end());
    EXPECT_EQ(deleted->id.size(), 32u);
    EXPECT_GE(deleted->createdAt, before);
    EXPECT_LT(deleted->createdAt, page->safePoint);
    // The id and time are copied from the event itself, so this checks the other fields: columns
    // stored as NULL come back as empty strings.
    EXPECT_EQ(*deleted,
              (NotificationEvent{deleted->id, "", "deleted", "field", "", "", deleted->createdAt}));
    json::Writer w;
    writeJsonValue(w, *deleted);
    // The empty origin, entity id and list id leave out their keys altogether instead of writing
    // null.
    EXPECT_EQ(w.take(),
              R"({"id":")" + deleted->id +
                  R"(","eventType":"deleted","entityType":"field","createdAt":)" +
                  std::to_string(deleted->createdAt) + "}");
    EXPECT_NE(page->events[0].id, page->events[1].id);
}

TEST_F(NotificationsTest, EnqueueInTxCommitsAndRollsBackWithTheCaller) {
    auto committed = run(WithTx(&pool(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        co_return co_await enqueueNotificationInTx(tx, "dev", "deleted", "list", "l1", "l1");
    }));
    ASSERT_TRUE(committed) << committed.error().message();
    auto rolledBack = run(WithTx(&pool(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        auto r = co_await enqueueNotificationInTx(tx, "dev", "deleted", "list", "l2", "l2");
        if (!r) co_return r;
        // The enqueue has already succeeded and released its savepoint here, so its row disappears
        // solely because the caller's transaction rolls back.
        co_return base::makeError("caller failed");
    }));
    ASSERT_FALSE(rolledBack);
    EXPECT_EQ(column("SELECT entityid FROM notifications"), "l1");
}

TEST_F(NotificationsTest, FailedInsertLeavesTheTransactionCommittableAndLogsOnce) {
    // NOT VALID skips rows already in the table, but new ones are still checked, so each insert
    // into notifications fails with an error that names no_inserts.
    sql("INSERT INTO lists VALUES ('l1', 'One', 1, 1, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "VALUES ('f1', 'F', 'TEXT', 'l1', 0, 1, 1);"
        "INSERT INTO items VALUES ('i1', 'l1', 1, 1, 0);"
        "INSERT INTO item_values VALUES ('v1', 'i1', 'f1', 'x', 1);"
        "ALTER TABLE notifications ADD CONSTRAINT no_inserts CHECK (false) NOT VALID");

    ::testing::internal::CaptureStdout();
    // The delete, the failing enqueue and a later write share one transaction, which has to commit
    // with the first and the last of them.
    auto r = run(WithTx(&pool(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        const List deleted{"l1", "One", {}, {}, true};
        auto marked = co_await upsertList(tx, deleted, 1, 50);
        if (!marked) co_return marked.error();
        auto cascaded = co_await cascadeDeleteList(tx, "l1", 50);
        if (!cascaded) co_return cascaded;
        auto enqueued = co_await enqueueNotificationInTx(tx, "dev", "deleted", "list", "l1", "l1");
        // The error goes to the log and not out of the lambda: returning it would roll back the
        // deletion as well.
        ignoreNotificationError(enqueued);
        // Work after the failed insert still runs in the same transaction.
        const List other{"l9", "Nine", {}, {}, false};
        // PostgreSQL refuses further statements in a transaction after an error until it is rolled
        // back, at least to a savepoint. This upsert succeeds because the enqueue did that.
        auto after = co_await upsertList(tx, other, 1, 1);
        if (!after) co_return after.error();
        co_return Result<void>{};
    }));
    // The capture ends before the first assertion, so an early return cannot leave stdout
    // redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message();

    const std::string prefix = "[notifications] enqueue failed: ";
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for the prefix.
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    EXPECT_NE(out.find("no_inserts"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    EXPECT_EQ(column("SELECT id || ':' || isdeleted FROM lists ORDER BY id"), "l1:1,l9:0");
    // The time went from 1 to 50, so the cascade done before the failed insert was committed along
    // with the later upsert.
    EXPECT_EQ(column("SELECT isdeleted || ':' || updatedat FROM items"), "1:50");
    EXPECT_EQ(column("SELECT isdeleted || ':' || updatedat FROM fields"), "1:50");
    // The cascade marks items and fields as deleted but leaves the row of the item's value in
    // place.
    EXPECT_EQ(column("SELECT count(*) FROM item_values"), "1");
    EXPECT_EQ(column("SELECT count(*) FROM notifications"), "0");
}

TEST_F(NotificationsTest, PollIsStrictlyLaterAndExcludesOnlyThePollingDevice) {
    // These times lie within moments of the Unix epoch, far below the safe point, so the test
    // needs no wait for the clock.
    insertEvent("n-none", std::nullopt, 10);
    insertEvent("n-a", "A", 11);
    insertEvent("n-b", "B", 12);
    insertEvent("n-a-late", "A", 13);
    struct Case {
        std::int64_t since;
        std::string deviceId;
        std::string want;
    };
    // For since 11 and device "A", the rows at 12 and 13 are late enough, and the one at 13 is A's
    // own, which leaves n-b. The row without origin comes back for both devices, as a plain <> on
    // NULL would not allow.
    const Case cases[] = {
        {0, "", "n-none,n-a,n-b,n-a-late"},
        {10, "", "n-a,n-b,n-a-late"},  // equal to since is left out
        {9, "", "n-none,n-a,n-b,n-a-late"},
        {0, "A", "n-none,n-b"},
        {0, "B", "n-none,n-a,n-a-late"},
        {11, "A", "n-b"},
        {0, "a", "n-none,n-a,n-b,n-a-late"},  // exact text match
        {13, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.since << " device " << c.deviceId);
        EXPECT_EQ(poll(c.since, c.deviceId), c.want);
    }
}

TEST_F(NotificationsTest, PollPagesNeverSplitEventsOfOneTime) {
    // 499 single events, five sharing the page's last time, then 100 more; inserted newest
    // first, so the order cannot come from insertion.
    sql("INSERT INTO notifications (id, eventtype, entitytype, createdat) "
        "SELECT 'n' || g, 'updated', 'item', 1000 + g FROM generate_series(600, 501, -1) g;"
        "INSERT INTO notifications (id, eventtype, entitytype, createdat) "
        "SELECT 't' || g, 'updated', 'item', 1500 FROM generate_series(5, 1, -1) g;"
        "INSERT INTO notifications (id, eventtype, entitytype, createdat) "
        "SELECT 'n' || g, 'updated', 'item', 1000 + g FROM generate_series(499, 1, -1) g");
    auto page = run(pollNotifications(pool(), 1000, "", kFresh));
    ASSERT_TRUE(page) << page.error().message();
    const auto& events = page->events;
    // The first read stops at 500 rows: n1 to n499 and one of the five at 1500. That one is
    // dropped and its group read again whole, which gives 499 + 5 = 504.
    ASSERT_EQ(events.size(), 504u);
    EXPECT_EQ(events.front().createdAt, 1001);
    EXPECT_EQ(events.back().createdAt, 1500);
    // Index 499 is the first place after the single events, so it must hold the lowest id of the
    // group.
    EXPECT_EQ(events[499].id, "t1");
    // Ties by id, whatever order the database keeps them in.
    for (std::size_t i = 1; i < events.size(); ++i) {
        // The strict comparison also rules out duplicates, which would appear if the cut group
        // were not removed before it is read again.
        ASSERT_LT(std::tie(events[i - 1].createdAt, events[i - 1].id),
                  std::tie(events[i].createdAt, events[i].id));
    }
    // Going on from the newest time seen yields 1501 to 1600. These 100 events are less than a
    // full page, so there is no second read.
    auto rest = run(pollNotifications(pool(), 1500, "", kFresh));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->events.size(), 100u);
}

TEST_F(NotificationsTest, PollStopsBeforeTheOldestOpenTransaction) {
    insertEvent("n-old", std::nullopt, 10);
    // Another session's transaction is open: whatever it writes will be stamped after its
    // start, so the poll must not move a poller past that start.
    std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(database()->url().c_str()),
                                                       &PQfinish);
    // PQconnectdb normally hands back an object even when connecting fails, so the status has to
    // be checked and not the pointer.
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK) << PQerrorMessage(other.get());
    // For two commands in one string PQexec returns the result of the last, here the SELECT.
    // Within a transaction now() stays at its start, so this reads the very moment the poll must
    // not pass.
    PGresult* begun =
        PQexec(other.get(), "BEGIN; SELECT floor(extract(epoch FROM now()) * 1000)::bigint");
    ASSERT_EQ(PQresultStatus(begun), PGRES_TUPLES_OK) << PQerrorMessage(other.get());
    const std::int64_t began = std::stoll(PQgetvalue(begun, 0, 0));
    PQclear(begun);
    // Once the clock is past the start, the event below gets a strictly later time than the open
    // transaction.
    ASSERT_TRUE(base::testing::waitForClockPast(began));
    const std::int64_t afterBegin = base::nowMillis();
    insertEvent("n-new", std::nullopt, afterBegin);
    auto page = run(pollNotifications(pool(), 0, "", kFresh));
    ASSERT_TRUE(page) << page.error().message();
    // The new event is committed, yet the open transaction holds the safe point below its time, so
    // the poll leaves it out.
    EXPECT_LT(page->safePoint, afterBegin);
    EXPECT_EQ(joinIds(page->events), "n-old");
    // A poll may reuse a recent safe point: that holds the event back a little longer, never
    // skips it.
    auto reused = run(pollNotifications(pool(), 0, "", std::chrono::hours(1)));
    ASSERT_TRUE(reused) << reused.error().message();
    // With an allowed age of an hour the safe point of the previous poll is still recent enough
    // and is used again.
    EXPECT_EQ(reused->safePoint, page->safePoint);
    EXPECT_EQ(joinIds(reused->events), "n-old");
    PQclear(PQexec(other.get(), "COMMIT"));
    // The upper bound of a poll is exclusive, so the clock must move beyond the event's time
    // before a new safe point can let it through.
    ASSERT_TRUE(base::testing::waitForClockPast(afterBegin));
    // A poller that goes on from just below the earlier safe point still gets the event that was
    // held back. The lower bound is exclusive too, so subtracting 1 keeps an event stamped exactly
    // at that point in range.
    EXPECT_EQ(poll(page->safePoint - 1, ""), "n-new");
}

}  // namespace
}  // namespace wgk::store
