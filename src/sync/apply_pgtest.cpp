/*
 * Runs the set-based sync apply, the incremental reply and the sync handler against a PostgreSQL
 * database and checks the rows, replies and log output that result. JSON bodies are decoded into a
 * SyncRequest and applied through the fixture, and stored rows are read back as one comma-joined
 * string. The handler tests go one level up: they start handler coroutines on the fixture's
 * io_context and drive it by hand, so a handler advances while the test runs that context. Some
 * tests install a trigger, constraint or sequence to force failures at a chosen point. Device
 * times are fixed in the bodies, in Unix milliseconds, so that last-write-wins has a predictable
 * outcome.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "base/clock.hpp"
#include "base/metrics.hpp"
#include "base/testing/wait.hpp"
#include "http/json_reply.hpp"
#include "sync/sync_routes.hpp"
#include "sync/testing/sync_fixture.hpp"

namespace wgk::sync {
namespace {

class SyncApplyTest : public testing::SyncFixture {
protected:
    // Decodes the body and applies it as one batch, passing on the orphans or an empty optional
    // when applySetBased fails. Failures are recorded with EXPECT, so the test carries on; a
    // caller that dereferences the result must ASSERT on it first. maxFutureSkewMs keeps its
    // default of 0.
    std::optional<std::vector<OrphanValue>> apply(const std::string& body,
                                                  bool initialSync = false,
                                                  std::string device = "",
                                                  std::size_t copyFromRows = store::kCopyFromRows) {
        // The heap copy keeps its address however bodies_ grows. A std::string held directly in
        // the vector would be moved on reallocation, and short text stored inside the string
        // object would move with it, leaving the request's views dangling.
        bodies_.push_back(std::make_unique<std::string>(body));
        requests_.push_back(std::make_unique<SyncRequest>());
        const auto decoded = decodeSyncRequest(*bodies_.back(), *requests_.back());
        EXPECT_TRUE(decoded) << body;
        const SyncBatch batch{base::nowMillis(), initialSync, std::move(device), copyFromRows};
        std::string error;
        auto r = applySetBased(batch, *requests_.back(), &error);
        EXPECT_TRUE(r) << error;
        return r;
    }

    // Decoded requests keep views into their bodies.
    std::vector<std::unique_ptr<std::string>> bodies_;
    // Declared after bodies_ and so destroyed before it, while the text the views point into still
    // exists.
    std::vector<std::unique_ptr<SyncRequest>> requests_;
};

// A value whose item does not exist makes the sync create a stub item. The trigger refuses stubs
// whose id starts with "bad", which forces that step to fail for one item while another item in
// the same batch succeeds.
TEST_F(SyncApplyTest, AFailedStubItemOrphansItsValuesAndTheRestCommits) {
    sql("INSERT INTO lists VALUES ('l1', 'L', 1, 1, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "VALUES ('f1', 'F', 'TEXT', 'l1', 0, 1, 1);"
        "CREATE OR REPLACE FUNCTION wgk_test_refuse_bad_items() RETURNS trigger AS $$ "
        "BEGIN IF NEW.id LIKE 'bad%' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
        "LANGUAGE plpgsql;"
        "CREATE TRIGGER refuse_bad_items BEFORE INSERT ON items FOR EACH ROW "
        "EXECUTE FUNCTION wgk_test_refuse_bad_items()");
    auto orphans = apply(R"({"itemValues":[
        {"id":"v1","itemId":"bad-1","fieldId":"f1","value":"a","updatedAt":1700000000000},
        {"id":"v2","itemId":"new-1","fieldId":"f1","value":"b","updatedAt":1700000000500},
        {"id":"v3","itemId":"bad-1","fieldId":"f1","value":"c","updatedAt":1700000000000},
        {"id":"v4","itemId":"new-1","fieldId":"f-none","value":"d","updatedAt":1700000000000},
        {"id":"v5","itemId":"new-1","fieldId":"f1","value":"e","updatedAt":1700000000900}]})");
    sql("DROP TRIGGER refuse_bad_items ON items");
    ASSERT_TRUE(orphans);
    // Orphans come in request order, not grouped by reason. Both values of bad-1 are reported,
    // although they share one failed stub, and v4 is an orphan because of its field, even though
    // its item gets created.
    const std::vector<OrphanValue> want = {
        {"v1", "bad-1", "f1", "failedCreateStubItem"},
        {"v3", "bad-1", "f1", "failedCreateStubItem"},
        {"v4", "new-1", "f-none", "missingField"},
    };
    EXPECT_EQ(*orphans, want);
    // One live stub in the field's list, with the time of the first value that needed it.
    EXPECT_EQ(
        column("SELECT concat_ws('|', id, listid, createdat, updatedat, isdeleted) FROM items"),
        "new-1|l1|1700000000500|1700000000500|0");
    // v2 and v5 share one stub. Its time is 1700000000500 from v2: v4 names the same item with the
    // earlier 1700000000000, but having no field it does not count, and v5 comes later in the
    // request.
    EXPECT_EQ(column("SELECT id || '=' || value FROM item_values ORDER BY id"), "v2=b,v5=e");
    // Stubs are created silently: no notification of type item is recorded for new-1.
    EXPECT_EQ(column("SELECT count(*) FROM notifications WHERE entitytype = 'item'"), "0");
}

// The rows travel to the database as COPY text or array literals, where tab, line breaks,
// backslash, quotes and "\N" have meanings of their own.
TEST_F(SyncApplyTest, TextWithCopyControlCharactersIsStoredVerbatim) {
    // A threshold of 0 is met by any row count, so the first round goes through COPY; the default
    // threshold leaves these one-row writes to the array path.
    for (const std::size_t copyFromRows : {std::size_t{0}, store::kCopyFromRows}) {
        SCOPED_TRACE(copyFromRows == 0 ? "through COPY" : "through arrays");
        // Both rounds upload the same ids with the same updatedAt. Without emptying the tables the
        // second round would lose to equal stored versions, and the checks would see rows written
        // by the first path.
        sql("TRUNCATE lists, fields, items, item_values, notifications");
        // Inside the raw literal the escapes belong to JSON, so the decoder turns \t into a real
        // tab and \\N into a backslash followed by N. The expected strings further down use C++
        // escapes for the same characters. The tab in the list id also tests the key that the
        // field refers to.
        auto orphans = apply(R"({"lists":[{"id":"l\t1","name":"a\tb\nc\rd\\e \\N \\. \"{q}\"",
            "updatedAt":1700000000000}],
        "fields":[{"id":"f1","name":"\\N","fieldType":"TEXT","listId":"l\t1","order":0,
            "updatedAt":1700000000000}],
        "itemValues":[{"id":"v1","itemId":"i1","fieldId":"f1","value":"x\\\ny\t",
            "updatedAt":1700000000000}]})",
                             true,
                             "dev\\ice",
                             copyFromRows);
        ASSERT_TRUE(orphans);
        EXPECT_TRUE(orphans->empty());
        EXPECT_EQ(column("SELECT id || '|' || name FROM lists"),
                  "l\t1|a\tb\nc\rd\\e \\N \\. \"{q}\"");
        // Here the whole name is \N, which COPY text reads as NULL unless its backslash is
        // escaped.
        EXPECT_EQ(column("SELECT name || '|' || listid FROM fields"), "\\N|l\t1");
        EXPECT_EQ(column("SELECT value FROM item_values"), "x\\\ny\t");
        EXPECT_EQ(column("SELECT DISTINCT deviceidorigin FROM notifications"), "dev\\ice");
        // The ids pass through the same encoding on their way to the notifications, so none of
        // them may turn into NULL there.
        EXPECT_EQ(
            column("SELECT count(*) FROM notifications WHERE entityid IS NULL OR listid IS NULL"),
            "0");
    }
}

// A second batch in the same transaction starts from empty staging tables.
TEST_F(SyncApplyTest, TwoBatchesInOneTransactionApplyOnlyTheirOwnRecords) {
    // Filled in one go and not changed afterwards, because the decoded requests view these strings
    // until the transaction ends.
    std::vector<std::string> bodies = {
        R"({"lists":[{"id":"l1","name":"First","updatedAt":1700000000000}]})",
        R"({"lists":[{"id":"l1","name":"Second","updatedAt":1700000001000},
                     {"id":"l2","name":"Other","updatedAt":1700000001000}]})",
        R"({"lists":[{"id":"l2","name":"Third","updatedAt":1700000002000}]})"};
    std::vector<std::unique_ptr<SyncRequest>> requests;
    for (const std::string& body : bodies) {
        requests.push_back(std::make_unique<SyncRequest>());
        ASSERT_TRUE(decodeSyncRequest(body, *requests.back()));
    }
    // Through COPY, whose staging tables the transaction keeps between the batches.
    const SyncBatch batch{base::nowMillis(), false, "", 0};
    std::vector<std::size_t> applied;
    const postgres::TxCallback cb = [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        for (const auto& req : requests) {
            std::size_t n = 0;
            auto r = co_await applySyncRequest(tx, batch, *req, &n);
            // Returning the error ends the callback, so the remaining batches are not applied
            // after a failure.
            if (!r) co_return r.error();
            applied.push_back(n);
        }
        co_return base::Result<void>{};
    };
    auto r = run(postgres::WithTx(&pool(), cb));
    ASSERT_TRUE(r) << r.error().message();
    // The counts are winners per batch: l1 is new; then l1 wins with 1700000001000 over
    // 1700000000000 and l2 is new; then l2 wins with 1700000002000. A record carried over from an
    // earlier batch must not show up in a later count.
    EXPECT_EQ(applied, (std::vector<std::size_t>{1, 2, 1}));
    EXPECT_EQ(column("SELECT id || '=' || name FROM lists ORDER BY id"), "l1=Second,l2=Third");
    // One notification per applied record, 1 + 2 + 1, with none repeated for an earlier batch.
    EXPECT_EQ(column("SELECT count(*) FROM notifications"), "4");
}

TEST_F(SyncApplyTest, AFailedNotificationBatchLogsOnceAndKeepsTheChanges) {
    // NOT VALID skips the check for existing rows but still enforces it for new ones, so from here
    // on every insert into notifications fails.
    sql("ALTER TABLE notifications ADD CONSTRAINT no_inserts CHECK (false) NOT VALID");
    ::testing::internal::CaptureStdout();
    auto orphans = apply(R"({"lists":[{"id":"l1","name":"A","updatedAt":1700000000000},
                                      {"id":"l2","name":"B","updatedAt":1700000000000}]})");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(orphans);
    // In PostgreSQL a failed statement aborts its transaction unless a savepoint contains it, so
    // the lists can be present only if the failed insert was kept from taking them down.
    EXPECT_EQ(column("SELECT id FROM lists ORDER BY id"), "l1,l2");
    EXPECT_EQ(column("SELECT count(*) FROM notifications"), "0");
    // rfind with position 0 tests for a prefix. Together with the newline count it requires a
    // single log line for the two notifications that failed.
    EXPECT_EQ(out.rfind("[notifications] enqueue failed: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Unlike a value without a field, a field or item naming an unknown list is not turned into an
// orphan; it ends the sync with an error. The helper apply() expects success, so applySetBased is
// called directly.
TEST_F(SyncApplyTest, AnItemOrFieldOfAMissingListFailsTheWholeSync) {
    for (const char* body : {
             R"({"lists":[{"id":"l1","name":"A"}],"fields":[{"id":"f1","listId":"nope"}]})",
             R"({"lists":[{"id":"l1","name":"A"}],"items":[{"id":"i1","listId":"nope"}]})",
         }) {
        SCOPED_TRACE(body);
        SyncRequest req;
        ASSERT_TRUE(decodeSyncRequest(body, req));
        std::string error;
        EXPECT_FALSE(applySetBased(SyncBatch{base::nowMillis(), true, ""}, req, &error));
        // 23503 is the SQLSTATE for a foreign key violation.
        EXPECT_NE(error.find("23503"), std::string::npos) << error;
        // Lists are applied before fields and items, so l1 was already written when the bad record
        // failed. An empty table shows that the rollback took it back too.
        EXPECT_EQ(column("SELECT count(*) FROM lists"), "0");
        EXPECT_EQ(column("SELECT count(*) FROM notifications"), "0");
    }
}

TEST_F(SyncApplyTest, ChangesStreamPastOnePageInTheStoreOrder) {
    // The remainders make many rows share an updatedat: 25000 values are spread over the 11
    // versions 0 to 10, so the order among equal versions matters as well. Every ninth value is
    // NULL, and the others contain angle brackets to exercise the writer's escaping.
    sql("INSERT INTO lists SELECT 'l' || g, 'L', g, g % 7, g % 2 FROM generate_series(1, 30) g;"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "SELECT 'f' || g, 'F', 'TEXT', 'l1', g % 3, 1, g FROM generate_series(1, 12) g;"
        "INSERT INTO items SELECT 'i' || g, 'l1', 1, g % 5, 0 FROM generate_series(1, 10500) g;"
        "INSERT INTO item_values SELECT 'v' || g, 'i1', 'f1', CASE WHEN g % 9 = 0 THEN NULL ELSE "
        "'<x>' || g END, g % 11 FROM generate_series(1, 25000) g;"
        // As if written long ago, so that since selects by version alone.
        "UPDATE lists SET writtenat = 0; UPDATE fields SET writtenat = 0;"
        "UPDATE items SET writtenat = 0; UPDATE item_values SET writtenat = 0");
    // An empty since asks for everything; since 4 falls inside the range of versions, so just part
    // of the rows qualifies.
    for (const std::optional<std::int64_t> since :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(4)}) {
        SCOPED_TRACE(since ? "since 4" : "everything");
        const std::vector<OrphanValue> orphans = {{"v", "i", "f", "missingField"}};
        EXPECT_EQ(replyOf(since, orphans), storeReply(since, orphans));
    }
}

// What an incremental sync from `since` sends, as "member:id@updatedAt" in reply order.
class IncrementalReplyTest : public SyncApplyTest {
protected:
    // The object is opened here before changesSince writes into it, and finishSyncReply closes it.
    // Parsing the finished text therefore also checks that the pieces form valid JSON.
    std::string changes(std::int64_t since, const LostIds& lost = {}) {
        ReplyBuilder reply;
        reply.writer().beginObject();
        auto safe = run(changesSince(pool(), since, lost, reply));
        EXPECT_TRUE(safe) << safe.error().message();
        // Kept only on success, so a test can pass it as the next since, the way a device
        // continues from its previous sync.
        if (safe) lastSafePoint_ = *safe;
        finishSyncReply(reply, {}, 0);
        const auto body = boost::json::parse(reply.finish()).as_object();
        std::string out;
        // The members are visited in a fixed order, so the result does not depend on how they are
        // placed in the object. Rows within a member keep the order of the reply.
        for (const char* member : {"lists", "fields", "items", "itemValues"}) {
            for (const auto& row : body.at(member).as_array()) {
                const auto& o = row.as_object();
                if (!out.empty()) out += ',';
                out += std::string(member) + ":" + std::string(o.at("id").as_string()) + "@" +
                       std::to_string(o.at("updatedAt").to_number<std::int64_t>());
            }
        }
        return out;
    }

    // Like apply(), but returns the ids that lost instead of the orphans, ready to be handed to
    // changes(). It applies as device "a" and not as an initial sync.
    LostIds applyLosing(const std::string& body) {
        bodies_.push_back(std::make_unique<std::string>(body));
        requests_.push_back(std::make_unique<SyncRequest>());
        EXPECT_TRUE(decodeSyncRequest(*bodies_.back(), *requests_.back()));
        LostIds lost;
        std::string error;
        EXPECT_TRUE(applySetBased(
            SyncBatch{base::nowMillis(), false, "a"}, *requests_.back(), &error, &lost))
            << error;
        return lost;
    }

    // As if everything stored so far had been written long ago.
    void age() {
        sql("UPDATE lists SET writtenat = 0; UPDATE fields SET writtenat = 0;"
            "UPDATE items SET writtenat = 0; UPDATE item_values SET writtenat = 0");
    }

    std::int64_t lastSafePoint_ = 0;
};

TEST_F(IncrementalReplyTest, AWriteWithAnOldDeviceTimeReachesTheNextSync) {
    sql("INSERT INTO lists VALUES ('l1', 'L', 1, 1, 0)");
    age();
    EXPECT_EQ(changes(base::nowMillis() - 1000), "");
    const std::int64_t since = lastSafePoint_;
    // The write must be stamped later than since. Without the wait it could fall in the same
    // millisecond and look as if the previous sync had already covered it.
    ASSERT_TRUE(base::testing::waitForClockPast(since));
    // Edited offline long before the other device's last sync, uploaded after it.
    apply(R"({"lists":[{"id":"l2","name":"Old","createdAt":1600000000000,
                        "updatedAt":1600000000000}],
              "fields":[{"id":"f1","name":"F","fieldType":"TEXT","listId":"l1",
                         "createdAt":1600000000000,"updatedAt":1600000000000}]})");
    // Both device times lie far before since, so selecting by updatedAt alone would miss these
    // rows; the server's write time brings them in.
    EXPECT_EQ(changes(since), "lists:l2@1600000000000,fields:f1@1600000000000");
}

TEST_F(IncrementalReplyTest, UploadsThatLoseComeBackAsTheStoredWinner) {
    sql("INSERT INTO lists VALUES ('l1', 'Newer', 1, 1700000005000, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "VALUES ('f1', 'F', 'TEXT', 'l1', 0, 1, 1);"
        "INSERT INTO items VALUES ('i1', 'l1', 1, 1, 0), ('i2', 'l1', 1, 1, 0);"
        "INSERT INTO item_values VALUES ('v1', 'i1', 'f1', 'x', 10)");
    const LostIds lost = applyLosing(R"({
        "lists":[{"id":"l1","name":"Older","createdAt":1700000000000,"updatedAt":1700000004000},
                 {"id":"l2","name":"New"}],
        "itemValues":[{"id":"v1","itemId":"i2","fieldId":"f1","value":"y",
                       "updatedAt":1700000009000}]})");
    // l1 loses by version, 1700000004000 against the stored 1700000005000. l2 is new and wins, so
    // it is not listed.
    EXPECT_EQ(lost.lists, std::vector<std::string>{"l1"});
    EXPECT_TRUE(lost.fields.empty() && lost.items.empty());
    // v1 loses despite its newer time, 1700000009000 against 10, because the stored v1 belongs to
    // i1 and the upload names i2.
    EXPECT_EQ(lost.values, std::vector<std::string>{"v1"});
    // From a point after everything: only the records the device must correct.
    const std::int64_t later = base::nowMillis() + 60'000;
    // The device gets the stored versions, not its own. The call after this one repeats the query
    // without the lost ids and finds nothing, which shows that these rows came from lost alone.
    EXPECT_EQ(changes(later, lost), "lists:l1@1700000005000,itemValues:v1@10");
    EXPECT_EQ(changes(later), "");
}

TEST_F(IncrementalReplyTest, AnItemRevivedAfterItsDeletionBringsItsValuesBack) {
    sql("INSERT INTO lists VALUES ('l1', 'L', 1, 1, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "VALUES ('f1', 'F', 'TEXT', 'l1', 0, 1, 1);"
        "INSERT INTO items VALUES ('i1', 'l1', 1, 1, 0), ('i2', 'l1', 1, 1, 0);"
        "INSERT INTO item_values VALUES ('v1', 'i1', 'f1', 'x', 1), ('v2', 'i2', 'f1', 'y', 1)");
    apply(R"({"items":[{"id":"i1","listId":"l1","createdAt":1700000000000,
                        "updatedAt":1700000002000,"isDeleted":true}]})");
    // Deleting the item leaves its value rows in place; the revival relies on them still being
    // there.
    EXPECT_EQ(column("SELECT id FROM item_values ORDER BY id"), "v1,v2");
    // The deletion was written a moment ago and would otherwise fall within the last second that
    // since covers.
    age();
    const std::int64_t since = base::nowMillis() - 1000;
    apply(R"({"items":[{"id":"i1","listId":"l1","createdAt":1700000000000,
                        "updatedAt":1700000003000}]})");
    // v1 is sent with its old version 1, since reviving i1 makes it visible again although the
    // value itself did not change. v2 belongs to the untouched i2 and stays out.
    EXPECT_EQ(changes(since), "items:i1@1700000003000,itemValues:v1@1");
}

// The handler itself, in process: four syncs hold the slots while their bodies are held back.
class SyncHandlerTest : public testing::SyncFixture {
protected:
    // One request in flight, with what the test needs to steer it: its body, the gate that can
    // hold the body back, the cancellation signal and the response, which stays empty until the
    // handler returns.
    struct Call {
        explicit Call(asio::io_context& ioc) : gate(ioc) {
            // The timer never expires on its own, so a wait on it ends when a test cancels it.
            // That cancel is what lets a held body through.
            gate.expires_at(asio::steady_timer::time_point::max());
        }
        asio::steady_timer gate;
        http::Request req{"POST", "/api/sync", http::Headers{}};
        std::string body = "{}";
        std::optional<http::Response> res;
        asio::cancellation_signal cancel;
    };

    std::shared_ptr<Call> start(SyncRoutes& routes, bool heldBack) {
        auto call = std::make_shared<Call>(ioc_);
        // The reader is stored inside the Call, so it captures a plain pointer. A shared_ptr there
        // would make the Call own itself and never be freed.
        Call* c = call.get();
        c->req.setBodyReader([c, heldBack](std::size_t, const http::BodySink* sink)
                                 -> asio::awaitable<base::Result<std::string_view>> {
            // as_tuple delivers the cancelled wait as an error code instead of throwing, so the
            // reader goes on to hand out the body.
            if (heldBack) co_await c->gate.async_wait(asio::as_tuple(asio::use_awaitable));
            if (sink) {
                (*sink)(c->body);
                co_return std::string_view();
            }
            co_return std::string_view(c->body);
        });
        // Only queues the handler: it begins once ioc_ is run, so a test may still change the body
        // after start(). The spawned function holds the shared_ptr, which keeps the Call alive
        // until the handler ends, while routes is held by reference and must outlive it.
        asio::co_spawn(
            ioc_,
            [&routes, call]() -> asio::awaitable<void> {
                call->res = co_await routes.handleSync(call->req);
            },
            asio::bind_cancellation_slot(call->cancel.slot(), asio::detached));
        return call;
    }

    // Runs the context in steps of at most 10 ms and checks done between them. It gives up
    // silently after 20 seconds, so callers must check the outcome themselves.
    void runUntil(const std::function<bool()>& done) {
        // An io_context that has run out of work stays stopped, and run_one_for would return at
        // once without this.
        ioc_.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ioc_.run_one_for(std::chrono::milliseconds(10));
        }
    }
};

TEST_F(SyncHandlerTest, AWaiterCancelledBeforeASlotFreesGetsSyncBusy) {
    SyncRoutes routes{store::DB(pool_)};
    std::vector<std::shared_ptr<Call>> held;
    for (int i = 0; i < 4; ++i) held.push_back(start(routes, true));
    // Started before the other waiter, so it is ahead in the queue when a slot frees; the slot has
    // to pass over it.
    auto cancelled = start(routes, false);
    auto waiting = start(routes, false);
    auto& metrics = base::metrics::registry();
    const auto busy = metrics.gauge("wgk_sync_slots_busy", "Sync slots taken.");
    const auto waiters =
        metrics.gauge("wgk_sync_slot_waiters", "Sync requests waiting for a slot.");
    ASSERT_TRUE(waitUntil([&] { return metrics.value(busy) == 4 && metrics.value(waiters) == 2; },
                          std::chrono::seconds(10),
                          "four syncs in the slots and two queued"));
    for (const auto& c : held) EXPECT_FALSE(c->res);
    EXPECT_FALSE(cancelled->res);
    EXPECT_FALSE(waiting->res);

    cancelled->cancel.emit(asio::cancellation_type::terminal);
    runUntil([&] { return cancelled->res.has_value(); });
    ASSERT_TRUE(cancelled->res);
    EXPECT_EQ(cancelled->res->status, 503u);
    EXPECT_NE(cancelled->res->body.find("\"error\":\"Sync busy\""), std::string::npos);
    // The cancelled request never held a slot, so its end must not let the next one in.
    EXPECT_FALSE(waiting->res);

    // One sync ends: its slot goes to the one still waiting, not to the cancelled one.
    held[0]->gate.cancel();
    runUntil([&] { return waiting->res.has_value(); });
    ASSERT_TRUE(waiting->res);
    EXPECT_EQ(waiting->res->status, 200u) << waiting->res->body;
    // Cancelling the first gate again does nothing, as no wait is pending on it any more.
    for (const auto& c : held) c->gate.cancel();
    // The handlers refer to routes, a local of this test, so all of them have to finish before it
    // goes out of scope.
    runUntil([&] {
        for (const auto& c : held) {
            if (!c->res) return false;
        }
        return true;
    });
    for (const auto& c : held) {
        ASSERT_TRUE(c->res);
        EXPECT_EQ(c->res->status, 200u);
    }
}

TEST_F(SyncHandlerTest, ConflictsWithAConcurrentWriterAreRetriedABoundedNumberOfTimes) {
    // The first `failures` inserts into lists fail as a deadlock would; the sequence is not
    // rolled back with them.
    struct Case {
        const char* name;
        int failures;
        unsigned wantStatus;
        const char* wantLists;
    };
    // With 1 failure the first insert draws 1 and raises, and the retry draws 2 and passes. With
    // 1000 the insert would succeed on draw 1001, so a 500 shows that the handler gave up long
    // before.
    const Case cases[] = {
        {"one deadlock, then the retry commits", 1, 200, "l1"},
        {"deadlocks every time: a clean 500", 1000, 500, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreating the sequence starts the count at 1 again for each case. 40P01 is the SQLSTATE
        // for a detected deadlock.
        sql("DELETE FROM notifications; DELETE FROM lists;"
            "DROP SEQUENCE IF EXISTS wgk_test_conflicts; CREATE SEQUENCE wgk_test_conflicts;"
            "CREATE OR REPLACE FUNCTION wgk_test_conflict() RETURNS trigger AS $$ "
            "BEGIN IF nextval('wgk_test_conflicts') <= " +
            std::to_string(c.failures) +
            " THEN RAISE EXCEPTION 'deadlock detected' USING ERRCODE = '40P01'; END IF; "
            "RETURN NEW; END $$ LANGUAGE plpgsql;"
            "CREATE TRIGGER wgk_test_conflict BEFORE INSERT ON lists FOR EACH ROW "
            "EXECUTE FUNCTION wgk_test_conflict()");
        SyncRoutes routes{store::DB(pool_)};
        auto call = start(routes, false);
        call->body = R"({"lists":[{"id":"l1","name":"L","createdAt":1,"updatedAt":2}]})";
        runUntil([&] { return call->res.has_value(); });
        // Dropped before the assertion, which may leave the test early. The next case creates a
        // trigger of the same name and would fail if this one were still there.
        sql("DROP TRIGGER wgk_test_conflict ON lists");
        ASSERT_TRUE(call->res);
        EXPECT_EQ(call->res->status, c.wantStatus) << call->res->body;
        EXPECT_EQ(column("SELECT id FROM lists ORDER BY id"), c.wantLists);
    }
}

// After a device's first sync the stored rows are read before the new ones are inserted: a row
// another writer inserts in between is retried, and the newer of the two versions stays.
TEST_F(SyncHandlerTest, ARowInsertedByAnotherWriterMeanwhileIsRetriedAndKeepsTheNewerVersion) {
    sql("DELETE FROM notifications; DELETE FROM lists;"
        "INSERT INTO lists VALUES ('l0', 'Before', 1, 1, 0)");
    // A connection of its own, because its transaction must stay open while the sync works through
    // the pool.
    PGconn* other = PQconnectdb(database()->url().c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    // The row is inserted but not committed. Another insert of the same id has to wait until this
    // transaction ends before it knows whether there is a conflict.
    PQclear(PQexec(other, "BEGIN; INSERT INTO lists VALUES ('l1', 'Other', 1, 1700000005000, 0)"));

    SyncRoutes routes{store::DB(pool_)};
    auto call = start(routes, false);
    call->body = R"({"lastSyncTimestamp":1,"lists":[
        {"id":"l0","name":"After","createdAt":1700000000000,"updatedAt":1700000002000},
        {"id":"l1","name":"Mine","createdAt":1700000000000,"updatedAt":1700000002000}]})";
    // The sync read l0 and now waits to insert l1 behind the other writer's row.
    runUntil([&] {
        // Waits until the sync's insert is blocked on a lock. Neither this query nor the other
        // writer's text, which starts with BEGIN, matches the pattern.
        return column(
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                   "AND query LIKE 'INSERT INTO lists%'") == "1";
    });
    PQclear(PQexec(other, "COMMIT"));
    PQfinish(other);
    runUntil([&] { return call->res.has_value(); });
    ASSERT_TRUE(call->res);
    EXPECT_EQ(call->res->status, 200u) << call->res->body;
    // l0 moves from version 1 to 1700000002000, while l1 keeps the other writer's 1700000005000
    // over the uploaded 1700000002000.
    EXPECT_EQ(column("SELECT id || '=' || name FROM lists ORDER BY id"), "l0=After,l1=Other");
    // A single row for l0: the retry leaves no duplicate, and l1 gets none because its upload
    // lost.
    EXPECT_EQ(column("SELECT entityid FROM notifications ORDER BY entityid"), "l0");
}

// A first sync that fills fresh tables leaves statistics behind it, so that the next sync's
// reads of a few changed rows are not planned as scans of the whole table.
TEST_F(SyncHandlerTest, ALargeSyncAnalyzesTheTablesItFilled) {
    std::string body = R"({"lists":[)";
    for (int i = 0; i < 1200; ++i) {
        body += (i == 0 ? "" : ",") + std::string(R"({"id":"l)") + std::to_string(i) +
                R"(","name":"L","createdAt":1,"updatedAt":2})";
    }
    body += "]}";
    SyncRoutes routes{store::DB(pool_)};
    auto call = start(routes, false);
    call->body = body;
    // ANALYZE stores its row estimate in reltuples. At the default statistics target it samples up
    // to 30000 rows, so for 1200 the estimate is exact; the cast makes the floating-point column
    // print as a whole number.
    runUntil([&] {
        return call->res.has_value() &&
               column("SELECT reltuples::bigint FROM pg_class WHERE relname = 'lists'") == "1200";
    });
    ASSERT_TRUE(call->res);
    EXPECT_EQ(call->res->status, 200u);
}

}  // namespace
}  // namespace wgk::sync
