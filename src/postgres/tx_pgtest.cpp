/*
 * Exercises WithTx, Tx and Savepoint against a real PostgreSQL server. The tests pass callbacks to
 * WithTx on a pool limited to one connection, then check the result, the rows left in notes and
 * the state of the connection. SetUp rebuilds notes for each test, so the same ids can be used
 * again from test to test. Failures come from the callback, from the server, from COMMIT or from a
 * cancellation, and the tests tell them apart by error code, SQLSTATE or message.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "postgres/testing/pool_fixture.hpp"
#include "postgres/tx.hpp"

namespace wgk::postgres {
namespace {

using namespace std::chrono_literals;
using base::Errc;
using base::Error;
using base::Result;

// Helpers shared by the tests. The primary key on notes matters: inserting the same id twice is
// how tests make a statement fail.
class WithTxTest : public testing::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        Config cfg;
        cfg.maxConns = 1;  // so a connection left inside a transaction would show at once
        pool_ = openPool(cfg);
        ASSERT_NE(pool_, nullptr);
        ASSERT_TRUE(
            run(pool_->execScript("DROP TABLE IF EXISTS notes; "
                                  "CREATE TABLE notes (id int PRIMARY KEY)")));
    }

    std::vector<std::string> noteIds() {
        auto rows = run(pool_->exec("SELECT id FROM notes ORDER BY id"));
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> out;
        for (int i = 0; rows && i < rows->size(); ++i) {
            out.emplace_back(rows->text(i, 0));
        }
        return out;
    }

    // Proves the pool's only connection is back outside any transaction: an insert through
    // the pool is visible from a second pool at once.
    void expectConnectionClean() {
        ASSERT_TRUE(run(pool_->exec("INSERT INTO notes VALUES (1000)")));
        auto other = openPool();
        ASSERT_NE(other, nullptr);
        auto seen = run(other->queryRow("SELECT 1 FROM notes WHERE id = 1000"));
        EXPECT_TRUE(seen) << "the pool's connection stayed inside a transaction";
        ASSERT_TRUE(run(pool_->exec("DELETE FROM notes WHERE id = 1000")));
    }

    // Static so that the callbacks, lambdas that do not capture the fixture, can call it. The
    // temporary Params lives until the awaited exec has finished, as it belongs to the same full
    // expression.
    static asio::awaitable<Result<void>> insert(Tx& tx, int id) {
        auto r = co_await tx.exec("INSERT INTO notes VALUES ($1)", Params().add(id));
        if (!r) co_return r.error();
        co_return Result<void>{};
    }

    std::shared_ptr<Pool> pool_;
};

TEST_F(WithTxTest, CommitsTheCallbacksWork) {
    auto r = run(WithTx(pool_.get(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        if (auto a = co_await insert(tx, 1); !a) co_return a;
        co_return co_await insert(tx, 2);
    }));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(noteIds(), (std::vector<std::string>{"1", "2"}));
    expectConnectionClean();
}

// Far more data than libpq and the socket buffer take at once, so the load has to wait for
// the socket between pieces; a bad row fails the statement with the server's SQLSTATE and
// leaves a connection that works.
TEST_F(WithTxTest, CopyInLoadsEveryPieceOrFailsCleanly) {
    constexpr int kRows = 200000;
    std::int64_t loaded = -1;
    auto r = run(WithTx(pool_.get(), [&loaded](Tx& tx) -> asio::awaitable<Result<void>> {
        int next = 0;
        // Appends lines until out holds at least 100000 bytes or the ids run out. The ids 0 to
        // 199999 with their newlines make 1288890 bytes, so one call cannot supply them. The call
        // that adds the last id returns false, so the data handed over with false has to be loaded
        // too.
        const CopyChunks chunks = [&next](std::string& out) {
            for (; next < kRows && out.size() < 100000; ++next) {
                out += std::to_string(next) + "\n";
            }
            return next < kRows;
        };
        auto copied = co_await tx.copyIn("COPY notes (id) FROM STDIN", chunks);
        if (!copied) co_return copied.error();
        loaded = copied->affected();
        co_return Result<void>{};
    }));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(loaded, kRows);
    auto count = run(pool_->queryRow("SELECT count(*), min(id), max(id) FROM notes"));
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(std::string(count->text(0, 0)) + "," + std::string(count->text(0, 1)) + "," +
                  std::string(count->text(0, 2)),
              "200000,0,199999");
    // Empties the table for the second half: id 1 would otherwise collide, as would the 1000 that
    // expectConnectionClean inserts, and noteIds could not be empty.
    ASSERT_TRUE(run(pool_->exec("DELETE FROM notes")));

    r = run(WithTx(pool_.get(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        bool sent = false;
        const CopyChunks chunks = [&sent](std::string& out) {
            // The first line is a valid id and the second cannot be read as an int. Row 1 must
            // vanish with the failed statement, which the empty noteIds below confirms.
            out = sent ? "" : "1\nnot a number\n3\n";
            sent = true;
            return false;
        };
        auto copied = co_await tx.copyIn("COPY notes (id) FROM STDIN", chunks);
        if (!copied) co_return copied.error();
        co_return Result<void>{};
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate(), "22P02");
    EXPECT_TRUE(noteIds().empty());
    expectConnectionClean();
}

TEST_F(WithTxTest, CallbackErrorIsReturnedUnchangedAfterRollback) {
    auto r = run(WithTx(pool_.get(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        if (auto a = co_await insert(tx, 1); !a) co_return a;
        co_return Error(Errc::kInvalid, "list name is required");
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "list name is required");
    EXPECT_EQ(r.error().code(), Errc::kInvalid);
    // No cause means WithTx added no wrapper of its own, unlike the begin and commit errors.
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_TRUE(noteIds().empty());
    expectConnectionClean();
}

TEST_F(WithTxTest, DatabaseErrorFromCallbackKeepsItsSqlstate) {
    auto r = run(WithTx(pool_.get(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        if (auto a = co_await insert(tx, 1); !a) co_return a;
        // The second insert of id 1 breaks the primary key, reported as 23505, and the first
        // insert has to go with it.
        co_return co_await insert(tx, 1);
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate(), "23505");
    EXPECT_TRUE(noteIds().empty());
    expectConnectionClean();
}

TEST_F(WithTxTest, ThrownExceptionRollsBackAndPropagates) {
    // The exception must come out of WithTx with its own type, and the row written before the
    // throw must be gone.
    EXPECT_THROW(run(WithTx(pool_.get(),
                            [](Tx& tx) -> asio::awaitable<Result<void>> {
                                co_await insert(tx, 1);
                                throw std::runtime_error("bug in callback");
                            })),
                 std::runtime_error);
    EXPECT_TRUE(noteIds().empty());
    expectConnectionClean();
}

TEST_F(WithTxTest, CommitFailureIsWrapped) {
    // The child table is dropped first because its foreign key refers to parent. INITIALLY
    // DEFERRED lets the insert of 99 succeed without a parent row, so the callback reports success
    // and the violation, 23503, comes from COMMIT.
    ASSERT_TRUE(run(pool_->execScript(
        "DROP TABLE IF EXISTS child; DROP TABLE IF EXISTS parent; "
        "CREATE TABLE parent (id int PRIMARY KEY); "
        "CREATE TABLE child (pid int REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)")));
    auto r = run(WithTx(pool_.get(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        // Accepted now, checked only at COMMIT.
        auto ins = co_await tx.exec("INSERT INTO child VALUES (99)");
        if (!ins) co_return ins.error();
        co_return Result<void>{};
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("commit postgres transaction: ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(r.error().sqlstate(), "23503");
    ASSERT_NE(r.error().cause(), nullptr);
    expectConnectionClean();
}

TEST_F(WithTxTest, SwallowedStatementErrorFailsTheCommit) {
    // PostgreSQL answers COMMIT of a failed transaction with ROLLBACK, not an error; without a
    // check the caller would see success and lose the insert.
    auto r = run(WithTx(pool_.get(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        if (auto a = co_await insert(tx, 1); !a) co_return a;
        (void)co_await tx.exec("SELECT * FROM no_such_table");
        co_return Result<void>{};
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("commit postgres transaction: ", 0), 0u)
        << r.error().message();
    // The callback discards the error and returns success, so the failure has to come from the
    // command tag of COMMIT; WithTx supplies 25P02 itself.
    EXPECT_EQ(r.error().sqlstate(), "25P02");
    EXPECT_TRUE(noteIds().empty());
    expectConnectionClean();
}

TEST_F(WithTxTest, RefusesMissingArguments) {
    auto closed = openPool();
    ASSERT_NE(closed, nullptr);
    closed->close();
    TxCallback noop = [](Tx&) -> asio::awaitable<Result<void>> { co_return Result<void>{}; };

    struct Case {
        const char* name;
        Pool* pool;
        TxCallback cb;
        std::string want;
    };
    // The first two are refused before a connection is requested and carry no prefix; the closed
    // pool fails in acquire, whose error gets the begin prefix.
    const Case cases[] = {
        {"no pool", nullptr, noop, "postgres pool is nil"},
        {"no callback", pool_.get(), nullptr, "postgres transaction callback is nil"},
        {"closed pool", closed.get(), noop, "begin postgres transaction: postgres pool is closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(WithTx(c.pool, c.cb));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

// Goes through several ways a savepoint can end within one transaction. Id 2 is undone by
// rollback(), 4 by a dropped handle before the insert of 5, and 6 by a handle dropped as the
// callback returns, before COMMIT. That leaves 1, 3 and 5.
TEST_F(WithTxTest, SavepointsKeepOrUndoTheirWork) {
    auto r = run(WithTx(pool_.get(), [](Tx& tx) -> asio::awaitable<Result<void>> {
        if (auto a = co_await insert(tx, 1); !a) co_return a;

        auto undone = co_await tx.savepoint();
        if (!undone) co_return undone.error();
        if (auto a = co_await insert(tx, 2); !a) co_return a;
        if (auto a = co_await undone->rollback(); !a) co_return a;

        auto kept = co_await tx.savepoint();
        if (!kept) co_return kept.error();
        if (auto a = co_await insert(tx, 3); !a) co_return a;
        if (auto a = co_await kept->release(); !a) co_return a;

        {
            // Dropped without a decision: its work goes before the next statement.
            auto dropped = co_await tx.savepoint();
            if (!dropped) co_return dropped.error();
            if (auto a = co_await insert(tx, 4); !a) co_return a;
        }
        if (auto a = co_await insert(tx, 5); !a) co_return a;

        // A failed statement inside a savepoint does not doom the transaction.
        auto guarded = co_await tx.savepoint();
        if (!guarded) co_return guarded.error();
        // The duplicate puts the transaction into the failed state, where PostgreSQL refuses
        // ordinary statements until it is rolled back to the savepoint.
        auto dup = co_await insert(tx, 1);
        EXPECT_FALSE(dup);
        if (auto a = co_await guarded->rollback(); !a) co_return a;

        // Dropped just before the commit: rolled back before COMMIT.
        auto last = co_await tx.savepoint();
        if (!last) co_return last.error();
        if (auto a = co_await insert(tx, 6); !a) co_return a;
        co_return Result<void>{};
    }));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(noteIds(), (std::vector<std::string>{"1", "3", "5"}));
    expectConnectionClean();
}

// The transaction holds the pool's single connection, so watching for the slow statement needs an
// observer apart from it. A limit of 3 seconds against a sleep of 30 shows that the cancellation
// cut the wait short.
TEST_F(WithTxTest, CancellationRollsBack) {
    auto observer = openObserver();
    ASSERT_NE(observer, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Cancelled once the row is written and the transaction waits on its slow statement.
    auto r = runCancelledWhen(WithTx(pool_.get(),
                                     [](Tx& t) -> asio::awaitable<Result<void>> {
                                         if (auto a = co_await insert(t, 1); !a) co_return a;
                                         auto slow = co_await t.exec("SELECT pg_sleep(30)");
                                         if (!slow) co_return slow.error();
                                         co_return Result<void>{};
                                     }),
                              runningAtServer(observer, "SELECT pg_sleep(30)"),
                              "the transaction's slow statement to run");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::kCancelled);
    EXPECT_TRUE(noteIds().empty());
    // The cancelled transaction's connection was marked broken, so this insert has to work on a
    // new one.
    expectConnectionClean();
}

}  // namespace
}  // namespace wgk::postgres
