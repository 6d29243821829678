/*
 * Exercises the connection pool against a live PostgreSQL server: parameter binding, prepared
 * statements, pipelines, cancellation, queueing, lost backends, expiry and shared round trips. A
 * test opens a pool through the fixture, drives its coroutines to completion and judges the
 * outcome by the result and, where that is not enough, by what the server itself reports. Two
 * server-side facts recur as evidence: pg_backend_pid() tells whether two calls met the same
 * connection, and pg_stat_activity, filtered by an application_name set in the URL, tells how many
 * connections a pool has open or what they are running. Limiting a pool to one connection is how
 * tests make the choice of connection, the statement cache and the queueing predictable.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "postgres/pool.hpp"
#include "postgres/testing/pool_fixture.hpp"

namespace wgk::postgres {
namespace {

using namespace std::chrono_literals;
using base::Errc;
using base::Result;
using Clock = std::chrono::steady_clock;

// Adds to the fixture the pools and the server-side probes that several tests share. The helpers
// report failure by value (nullptr or -1), so a caller has to check before going on.
class PoolTest : public testing::PoolFixture {
protected:
    // One connection, so that every statement meets the same statement cache, and a table
    // `shapes` of one row whose shape a test can change; nullptr when that fails.
    std::shared_ptr<Pool> openPoolWithShapes() {
        Config cfg;
        cfg.maxConns = 1;
        auto pool = openPool(cfg);
        // The null check comes first, so the script runs only on a pool that opened. Both
        // statements go in one script, so a failure leaves no table without its row.
        if (!pool ||
            !run(pool->execScript("CREATE TABLE shapes (id int); INSERT INTO shapes VALUES (1)"))) {
            return nullptr;
        }
        return pool;
    }

    // A pool of three connections named "victim", all open and idle.
    std::shared_ptr<Pool> victimPool() {
        Config cfg;
        cfg.url = database()->url({{"application_name", "victim"}});
        cfg.maxConns = 3;
        auto pool = openPool(cfg);
        if (!pool) return pool;
        // The three leases must be held at the same time: a lease given back before the next
        // acquire would let the pool hand out the same connection again and open just one. All
        // three go back to the pool when the coroutine ends.
        run([&]() -> asio::awaitable<void> {
            auto a = co_await pool->acquire();
            auto b = co_await pool->acquire();
            auto c = co_await pool->acquire();
            EXPECT_TRUE(a && b && c);
        }());
        return pool;
    }

    // Terminates the backends `where` selects on `killer` and waits until their processes are
    // gone; the number terminated. A backend leaves pg_stat_activity before it closes its
    // socket, and only the closed socket tells a pool's probe that its connection is dead.
    // The test cluster runs on this machine, so its processes show in /proc.
    std::int64_t terminateBackends(Pool& killer, const std::string& where) {
        // MATERIALIZED makes the server finish choosing the pids before it terminates anything.
        // Folded into one query, the function call and the caller's condition would be filters
        // side by side, and the call could reach backends the condition excludes.
        auto doomed =
            run(killer.exec("WITH doomed AS MATERIALIZED (SELECT pid FROM pg_stat_activity WHERE " +
                            where + ") SELECT pid FROM doomed WHERE pg_terminate_backend(pid)"));
        EXPECT_TRUE(doomed) << doomed.error().message();
        // -1 differs from every real count, so a caller that expects three, or more than none,
        // fails as well.
        if (!doomed) return -1;
        std::vector<std::string> procs;
        // A backend's pid is the operating system's process id, so pid 4711 is looked up as
        // /proc/4711.
        for (int i = 0; i < doomed->size(); ++i) {
            procs.push_back("/proc/" + std::string(doomed->text(i, 0)));
        }
        EXPECT_TRUE(waitUntil(
            [&] {
                // With no backend terminated the list is empty, none_of is true and the wait is
                // over at once.
                return std::none_of(procs.begin(), procs.end(), [](const std::string& proc) {
                    return std::filesystem::exists(proc);
                });
            },
            5s,
            "the terminated backends to exit"));
        return doomed->size();
    }

    // Counts the server's backends by application name, or gives -1 when the query fails. The view
    // covers the whole cluster, so the count is narrowed to the database that `pool` is connected
    // to.
    std::int64_t countBackends(Pool& pool, const std::string& appName) {
        auto r =
            run(pool.queryRow("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 "
                              "AND datname = current_database()",
                              Params().add(appName)));
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->int64(0, 0).value() : -1;
    }
};

TEST_F(PoolTest, ExecBindsParametersAndReadsRows) {
    auto pool = openPool();
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(run(pool->execScript(
        "CREATE TABLE people (id bigint PRIMARY KEY, name text, active boolean)")));

    // A hostile-looking value stays a value.
    const std::string tricky = "O'Brien'); DROP TABLE people; --";
    // The six values fill two rows in order: $1 to $3 are (1, tricky, true) and $4 to $6 are (2,
    // NULL, false).
    auto inserted =
        run(pool->exec("INSERT INTO people VALUES ($1, $2, $3), ($4, $5, $6)",
                       Params().add(1).add(tricky).add(true).add(2).addNull().add(false)));
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_EQ(inserted->affected(), 2);

    auto rows = run(pool->exec("SELECT id, name, active FROM people ORDER BY id"));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2);
    ASSERT_EQ(rows->columns(), 3);
    // Column and row numbers start at 0, so the third column is 2.
    EXPECT_EQ(rows->column("active"), 2);
    EXPECT_EQ(rows->int64(0, 0).value(), 1);
    EXPECT_EQ(rows->text(0, 1), tricky);
    EXPECT_EQ(rows->boolean(0, 2).value(), true);
    EXPECT_TRUE(rows->isNull(1, 1));
    EXPECT_EQ(rows->row(1).boolean(2).value(), false);
    // A NULL read as a number is an error, not 0, so a caller cannot mistake a missing value for a
    // real one.
    auto nullInt = rows->row(1).int64(1);
    ASSERT_FALSE(nullInt);
    EXPECT_EQ(nullInt.error().code(), Errc::kInvalid);

    auto one = run(pool->queryRow("SELECT name FROM people WHERE id = $1", Params().add(1)));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text(0, 0), tricky);

    // No row has id 3. For exec that would be a success with no rows; queryRow turns it into an
    // error of its own kind.
    auto none = run(pool->queryRow("SELECT name FROM people WHERE id = $1", Params().add(3)));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().isNoRows());

    auto deleted = run(pool->exec("DELETE FROM people WHERE id = $1", Params().add(2)));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->affected(), 1);
}

TEST_F(PoolTest, PreparedStatementsFollowTableChanges) {
    auto pool = openPoolWithShapes();
    ASSERT_NE(pool, nullptr);
    // The star matters: the result follows the table's columns, so a later ALTER TABLE changes the
    // shape of this very text. A fixed column list would keep its shape.
    constexpr std::string_view kSelect = "SELECT * FROM shapes WHERE id = $1";

    auto before = run(pool->exec(kSelect, Params().add(1)));
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->columns(), 1);
    // pg_prepared_statements lists only the session that asks, so this works because the pool has
    // a single connection. A count of 1 proves that the first exec left a prepared statement
    // behind, without which the rest of the test would show nothing.
    auto prepared =
        run(pool->queryRow("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                           Params().add(std::string(kSelect))));
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->int64(0, 0).value(), 1);

    // The cached statement's result changes shape; the server refuses to run it as prepared.
    ASSERT_TRUE(run(pool->execScript("ALTER TABLE shapes ADD COLUMN name text DEFAULT 'x'")));
    // Same text, same connection, so the stale statement is met for certain. Success with two
    // columns means exec got past the server's refusal without the caller noticing.
    auto after = run(pool->exec(kSelect, Params().add(1)));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->columns(), 2);
    EXPECT_EQ(after->text(0, 1), "x");
}

// A sink sees each result while later statements still run; a pipeline that opens its own
// transaction and finds a cached statement stale rolls back, runs again and shows the sink the
// statements from the start.
TEST_F(PoolTest, APipelineShowsEachResultAsItCompletesAndRunsAgainInItsOwnTransaction) {
    auto pool = openPoolWithShapes();
    ASSERT_NE(pool, nullptr);
    // The sleep stands between the SELECT and the COMMIT to open a measurable gap: rows shown as
    // they complete arrive about 0.3 s before the pipeline ends.
    const std::array stmts{Statement{"BEGIN ISOLATION LEVEL REPEATABLE READ", {}},
                           Statement{"SELECT * FROM shapes", {}},
                           Statement{"SELECT pg_sleep(0.3)", {}},
                           Statement{"COMMIT", {}}};
    std::vector<std::size_t> seen;
    Clock::time_point firstRows;
    // Records the order in which results are shown, repeats included, and when the rows of
    // statement 1 arrive.
    const ResultSink sink = [&](std::size_t index, Rows& rows) {
        seen.push_back(index);
        if (index == 1) {
            firstRows = Clock::now();
            EXPECT_EQ(rows.size(), 1);
        }
    };

    auto r = run(pool->pipeline(stmts, PipelineSync::kOnce, sink));
    const auto done = Clock::now();
    // The message comes from whichever of the two failed: if r[1] holds a value, the failure must
    // be in r[3].
    ASSERT_TRUE(r[1] && r[3]) << (r[1] ? r[3] : r[1]).error().message();
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3}));
    // Had the sink been called only once everything was done, the difference would be near zero.
    // The bound is below the 300 ms of sleep to leave room for delays in delivering the rows.
    EXPECT_GE(done - firstRows, std::chrono::milliseconds(200)) << "the rows waited for the sleep";
    // The sink gets the rows by reference and could take them. This one only looks, so they must
    // still be in the returned result.
    EXPECT_EQ(r[1]->size(), 1) << "the sink left the rows";

    ASSERT_TRUE(run(pool->execScript("ALTER TABLE shapes ADD COLUMN name text DEFAULT 'x'")));
    seen.clear();
    // The first run left SELECT * cached on the pool's only connection, and the new column has
    // just made it stale.
    r = run(pool->pipeline(stmts, PipelineSync::kOnce, sink));
    ASSERT_TRUE(r[1] && r[3]) << (r[1] ? r[3] : r[1]).error().message();
    EXPECT_EQ(r[1]->columns(), 2);
    // The first 0 is the BEGIN of the attempt that then failed on the stale SELECT; 0, 1, 2, 3 is
    // the full second attempt. A sink that gathers state therefore has to start afresh when it
    // sees index 0 again.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 1, 2, 3}));
    auto after = run(pool->queryRow("SELECT count(*) FROM shapes"));
    // Reaching the table again shows that the rollback and the second run left no failed
    // transaction open on the connection.
    ASSERT_TRUE(after) << after.error().message();
}

TEST_F(PoolTest, AnIdleConnectionMovesToTheCallersContext) {
    Config cfg;
    cfg.maxConns = 1;
    auto pool = openPool(cfg);
    ASSERT_NE(pool, nullptr);
    auto first = run(pool->queryRow("SELECT pg_backend_pid()"));
    ASSERT_TRUE(first) << first.error().message();

    // Only `other` runs now: a socket still watched by the fixture's context would never
    // report the reply.
    asio::io_context other;
    auto future = asio::co_spawn(
        other,
        [pool]() -> asio::awaitable<Result<Rows>> {
            co_return co_await pool->queryRow("SELECT pg_backend_pid()");
        },
        asio::use_future);
    // The context needs a thread of its own because this one blocks on the future. run_for bounds
    // it, so a reply that never arrives cannot hang the test.
    std::thread runner([&other] { other.run_for(10s); });
    const bool ready = future.wait_for(10s) == std::future_status::ready;
    // Stopping before joining ends the thread early even when the query is stuck; the verdict was
    // already taken in `ready`.
    other.stop();
    runner.join();
    ASSERT_TRUE(ready) << "the query never completed on the caller's context";
    auto moved = future.get();
    ASSERT_TRUE(moved) << moved.error().message();
    // An equal pid means the open connection itself moved. A pool that gave up and reconnected
    // would answer too, but from another backend.
    EXPECT_EQ(moved->int64(0, 0).value(), first->int64(0, 0).value());

    // And back, before `other` goes away.
    auto back = run(pool->queryRow("SELECT pg_backend_pid()"));
    // `other` is declared after `pool` and so is destroyed first. This query runs on the fixture's
    // context and takes the socket's registration back to it.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->int64(0, 0).value(), first->int64(0, 0).value());
}

TEST_F(PoolTest, DatabaseErrorsKeepSqlstateAndLeaveTheConnectionUsable) {
    Config cfg;
    cfg.maxConns = 1;
    auto pool = openPool(cfg);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(run(pool->execScript("CREATE TABLE uniq (k text PRIMARY KEY)")));
    ASSERT_TRUE(run(pool->exec("INSERT INTO uniq VALUES ('a')")));
    auto pidBefore = run(pool->queryRow("SELECT pg_backend_pid()"));
    ASSERT_TRUE(pidBefore);

    struct Case {
        const char* sql;
        const char* sqlstate;
    };
    // The codes are PostgreSQL's for a unique violation, an undefined table, a syntax error and a
    // division by zero. They cover statements that fail while being parsed as well as ones that
    // fail while running.
    const Case cases[] = {
        {"INSERT INTO uniq VALUES ('a')", "23505"},
        {"SELECT * FROM no_such_table", "42P01"},
        {"SELEC 1", "42601"},
        {"SELECT 1 / 0", "22012"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = run(pool->exec(c.sql));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), Errc::kDatabase);
        EXPECT_EQ(r.error().sqlstate(), c.sqlstate);
        // The SQLSTATE has to be in the text too, so that a log line showing only the message
        // still identifies the error.
        EXPECT_NE(r.error().message().find(c.sqlstate), std::string::npos) << r.error().message();
    }

    // A NUL byte is refused, never cut off: "x\0y" must not be stored as "x".
    auto nul =
        run(pool->exec("INSERT INTO uniq VALUES ($1)", Params().add(std::string_view("x\0y", 3))));
    // The value was built with an explicit length of 3, as a plain C string would already have
    // ended at the NUL and hidden the case.
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().sqlstate(), "22021");
    // Counts the shortened key, since a value cut at the NUL would have been stored as exactly
    // 'x'.
    auto stored = run(pool->queryRow("SELECT count(*) FROM uniq WHERE k = 'x'"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text(0, 0), "0");

    // A plain SQL error must not cost the connection.
    auto pidAfter = run(pool->queryRow("SELECT pg_backend_pid()"));
    ASSERT_TRUE(pidAfter);
    EXPECT_EQ(pidAfter->text(0, 0), pidBefore->text(0, 0));
}

TEST_F(PoolTest, PipelineAnswersEachStatementInOrderOnOneConnection) {
    Config cfg;
    cfg.maxConns = 1;
    auto pool = openPool(cfg);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(
        run(pool->execScript("CREATE TABLE kv (k text PRIMARY KEY, v text);"
                             "INSERT INTO kv VALUES ('a', '1'), ('b', '2')")));
    auto pidBefore = run(pool->queryRow("SELECT pg_backend_pid()"));
    ASSERT_TRUE(pidBefore);
    constexpr std::string_view kGet = "SELECT v FROM kv WHERE k = $1";
    // The statement holds only a view of its SQL, so the text has to outlive the pipeline; string
    // literals and kGet do.
    auto stmt = [](std::string_view sql, std::string_view arg) {
        return Statement{sql, Params().add(arg)};
    };

    {
        SCOPED_TRACE("all succeed, an empty result included");
        // The keys are out of order and one matches nothing, so results swapped or dropped on the
        // way back would show.
        const std::array stmts{stmt(kGet, "b"), stmt(kGet, "none"), stmt(kGet, "a")};
        auto r = run(pool->pipeline(stmts));
        ASSERT_EQ(r.size(), 3u);
        ASSERT_TRUE(r[0] && r[1] && r[2]);
        EXPECT_EQ(r[0]->text(0, 0), "2");
        EXPECT_TRUE(r[1]->empty());
        EXPECT_EQ(r[2]->text(0, 0), "1");
    }
    {
        SCOPED_TRACE("a failure skips the statements after it, not those before");
        // With the default sync the three share one implicit transaction. The middle one divides
        // by zero, so the insert of 'c' never takes effect.
        const std::array stmts{stmt(kGet, "a"),
                               stmt("SELECT 1 / $1::int", "0"),
                               stmt("INSERT INTO kv VALUES ($1, 'x')", "c")};
        auto r = run(pool->pipeline(stmts));
        ASSERT_EQ(r.size(), 3u);
        ASSERT_TRUE(r[0]);
        EXPECT_EQ(r[0]->text(0, 0), "1");
        ASSERT_FALSE(r[1]);
        EXPECT_EQ(r[1].error().sqlstate(), "22012");
        ASSERT_FALSE(r[2]);
        // The skipped statement has no error of its own from the server, yet its slot still holds
        // a failure, so a caller cannot take it for done.
        EXPECT_EQ(r[2].error().code(), Errc::kDatabase);
        // Still only 'a' and 'b': the insert after the failure left no row.
        EXPECT_EQ(run(pool->queryRow("SELECT count(*) FROM kv"))->text(0, 0), "2");
    }
    {
        SCOPED_TRACE("a transaction each: a failure skips nothing and undoes nothing");
        // The last statement counts keys above 'b'. It gives 2 only if 'c' survived the failure
        // after it and 'd' was still inserted.
        const std::array stmts{stmt("INSERT INTO kv VALUES ($1, 'x')", "c"),
                               stmt("SELECT 1 / $1::int", "0"),
                               stmt("INSERT INTO kv VALUES ($1, 'y')", "d"),
                               stmt("SELECT count(*) FROM kv WHERE k > $1", "b")};
        auto r = run(pool->pipeline(stmts, PipelineSync::kEach));
        ASSERT_EQ(r.size(), 4u);
        ASSERT_TRUE(r[0]);
        EXPECT_EQ(r[0]->affected(), 1);
        ASSERT_FALSE(r[1]);
        EXPECT_EQ(r[1].error().sqlstate(), "22012");
        ASSERT_TRUE(r[2]) << r[2].error().message();
        ASSERT_TRUE(r[3]);
        EXPECT_EQ(r[3]->text(0, 0), "2");
        // With a transaction each, the inserts are committed, so they are removed to leave the
        // table with 'a' and 'b' again.
        ASSERT_TRUE(run(pool->execScript("DELETE FROM kv WHERE k IN ('c', 'd')")));
    }
    {
        SCOPED_TRACE("a NUL parameter fails its statement alone");
        // Default sync again, where an error raised at the server would have skipped the second
        // statement. Its success shows that a refused parameter does not count as such an error.
        const std::array stmts{stmt(kGet, std::string_view("a\0b", 3)), stmt(kGet, "b")};
        auto r = run(pool->pipeline(stmts));
        ASSERT_EQ(r.size(), 2u);
        ASSERT_FALSE(r[0]);
        EXPECT_EQ(r[0].error().sqlstate(), "22021");
        ASSERT_TRUE(r[1]);
        EXPECT_EQ(r[1]->text(0, 0), "2");
    }
    {
        SCOPED_TRACE("a table that changed shape under a cached statement");
        ASSERT_TRUE(run(pool->execScript("ALTER TABLE kv ADD COLUMN n int DEFAULT 7")));
        const std::array stmts{stmt("SELECT * FROM kv WHERE k = $1", "a"), stmt(kGet, "b")};
        // This run caches SELECT * while the table has three columns, so that dropping one makes
        // the cached statement stale for the next run.
        ASSERT_TRUE(run(pool->pipeline(stmts))[0]);
        ASSERT_TRUE(run(pool->execScript("ALTER TABLE kv DROP COLUMN n")));
        auto r = run(pool->pipeline(stmts));
        ASSERT_TRUE(r[0]) << r[0].error().message();
        // Back to k and v. The second statement must succeed as well, although it follows one that
        // had to be repeated.
        EXPECT_EQ(r[0]->columns(), 2);
        ASSERT_TRUE(r[1]);
        EXPECT_EQ(r[1]->text(0, 0), "2");
    }

    // None of it cost the connection, which is back out of pipeline mode.
    auto pidAfter = run(pool->queryRow("SELECT pg_backend_pid()"));
    ASSERT_TRUE(pidAfter) << pidAfter.error().message();
    EXPECT_EQ(pidAfter->text(0, 0), pidBefore->text(0, 0));
}

TEST_F(PoolTest, ExecScriptAppliesAllOrNothing) {
    auto pool = openPool();
    ASSERT_NE(pool, nullptr);
    // The server plans each statement of a script only when it reaches it, so the division fails
    // after the table has been created and filled, and there is something to undo.
    auto failed = run(
        pool->execScript("CREATE TABLE half (a int); INSERT INTO half VALUES (1); SELECT 1 / 0;"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlstate(), "22012");
    auto missing = run(pool->exec("SELECT * FROM half"));
    ASSERT_FALSE(missing);
    // An undefined table, not an empty one: the CREATE was rolled back along with the INSERT.
    EXPECT_EQ(missing.error().sqlstate(), "42P01");

    ASSERT_TRUE(run(pool->execScript("CREATE TABLE whole (a int); INSERT INTO whole VALUES (1);")));
    auto rows = run(pool->exec("SELECT a FROM whole"));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1);
}

TEST_F(PoolTest, OpenReportsEachFailureWithItsPrefix) {
    struct Case {
        const char* name;
        std::string url;
        std::string wantPrefix;
        Errc wantCode;
    };
    // The cases follow the stages of opening: a missing URL, one that cannot be parsed, and one
    // that parses but has nothing listening on its port, which shows only at the first round trip.
    const Case cases[] = {
        {"empty", "", "postgres URL is required", Errc::kInvalid},
        {"only spaces", "   ", "postgres URL is required", Errc::kInvalid},
        {"unparsable", "not a connection string", "parse postgres URL: ", Errc::kInvalid},
        {"bad URL parameter",
         "postgresql://127.0.0.1/x?no_such_option=1",
         "parse postgres URL: ",
         Errc::kInvalid},
        {"refused port",
         "postgresql://postgres@127.0.0.1:1/postgres",
         "ping postgres: ",
         Errc::kConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.url = c.url;
        // Open is called directly because the error itself is under test.
        auto r = run(Open(ioc_.get_executor(), cfg));
        ASSERT_FALSE(r);
        // rfind from position 0 matches only at the very start, so this reads as "begins with".
        EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
        // libpq ends its messages with a newline and may spread them over several lines; the
        // pool's errors have to stay on one.
        EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().code(), c.wantCode);
    }
}

TEST_F(PoolTest, OpenAcceptsPaddedUrl) {
    Config cfg;
    // Blanks around a valid URL are tolerated, whereas a URL of nothing but blanks counts as
    // missing.
    cfg.url = "  " + database()->url() + "\n";
    auto pool = openPool(cfg);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(run(pool->exec("SELECT 1")));
}

TEST_F(PoolTest, CancelledQueryIsStoppedAtTheServer) {
    Config cfg;
    cfg.url = database()->url({{"application_name", "cancel-test"}});
    cfg.maxConns = 1;
    auto pool = openPool(cfg);
    auto observer = openObserver();
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(observer, nullptr);

    const auto start = Clock::now();
    // The cancellation waits until the server is seen running the sleep; any earlier and it could
    // end the call before the query was sent. Looking takes another connection, as the pool's only
    // one is busy.
    auto r = runCancelledWhen(pool->exec("SELECT pg_sleep(30)"),
                              runningAtServer(observer, "SELECT pg_sleep(30)"),
                              "the query to run at the server");
    // Far below the 30 s of sleep, so the call returned because of the cancellation and not
    // because the query finished.
    EXPECT_LT(Clock::now() - start, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::kCancelled);

    // The pool hands out a fresh connection afterwards.
    auto next = run(pool->queryRow("SELECT 1"));
    ASSERT_TRUE(next) << next.error().message();

    // The caller may be back before the server has acted on the cancellation, hence the polling.
    // An idle backend still shows its last query, so only state 'active' means it is running, and
    // the exact comparison keeps this query from counting itself.
    EXPECT_TRUE(waitUntil(
        [&] {
            auto sleeping = run(pool->queryRow(
                "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND "
                "datname = current_database() AND "
                "state = 'active'"));
            EXPECT_TRUE(sleeping) << sleeping.error().message();
            return sleeping && sleeping->int64(0, 0).value() == 0;
        },
        5s,
        "the cancelled query to stop at the server"));
}

TEST_F(PoolTest, WaitForAConnectionIsCancellableAndQueued) {
    Config cfg;
    cfg.maxConns = 1;
    auto pool = openPool(cfg);
    ASSERT_NE(pool, nullptr);
    // Holding the only connection leaves every later caller no choice but to queue.
    auto held = run(pool->acquire());
    ASSERT_TRUE(held);

    const auto start = Clock::now();
    // One waiter in the stats proves that the call has reached the queue, so the cancellation hits
    // the wait and not a running query.
    auto cancelled = runCancelledWhen(
        pool->exec("SELECT 1"),
        [&]() -> asio::awaitable<bool> { co_return pool->stats().waiting == 1; },
        "the caller to wait for a connection");
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code(), Errc::kCancelled);

    // A queued caller gets the connection as soon as it is given back.
    auto queued = asio::co_spawn(
        ioc_,
        [pool]() -> asio::awaitable<Result<Rows>> {
            co_return co_await pool->queryRow("SELECT 42");
        },
        asio::use_future);
    EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; },
                          5s,
                          "the second caller to wait for a connection"));
    // Without this check, a pool that ignored its limit and opened a second connection could pass.
    EXPECT_NE(queued.wait_for(0s), std::future_status::ready);
    held->reset();
    // This thread is the one that runs the context, so blocking on the future would wait for ever.
    // It runs one handler at a time and looks again at least every 50 ms.
    while (queued.wait_for(0s) != std::future_status::ready) {
        ioc_.run_one_for(50ms);
    }
    auto got = queued.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text(0, 0), "42");
}

TEST_F(PoolTest, ConcurrentCallersFromSeveralThreadsStayWithinTheLimit) {
    asio::io_context ioc;
    Config cfg;
    cfg.url = database()->url({{"application_name", "limit-test"}});
    cfg.maxConns = 3;
    auto opened = testing::runSync(ioc, Open(ioc.get_executor(), cfg));
    ASSERT_TRUE(opened) << opened.error().message();
    auto pool = *opened;

    std::vector<std::future<Result<Rows>>> results;
    for (int i = 0; i < 24; ++i) {
        // All 24 calls are spawned before any thread starts. They compete for the three
        // connections from the outset, and run() finds work instead of returning at once.
        results.push_back(asio::co_spawn(
            ioc,
            [pool]() -> asio::awaitable<Result<Rows>> {
                // The short sleep keeps each connection busy long enough for calls to overlap, so
                // the count can catch the pool at its fullest.
                co_return co_await pool->queryRow(
                    "SELECT count(*) FROM pg_stat_activity, pg_sleep(0.02) "
                    "WHERE application_name = 'limit-test' AND datname = current_database()");
            },
            asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&ioc] { ioc.run(); });
    }
    std::int64_t most = 0;
    for (auto& f : results) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message();
        most = std::max(most, r->int64(0, 0).value());
    }
    pool->close();
    ioc.stop();
    for (auto& t : threads) {
        t.join();
    }
    // Each query sees at least its own backend, so a peak of 0 would mean that the name filter
    // matches nothing and the upper bound proves nothing.
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 3);
}

// The server's arrangement: single-threaded contexts, each run by its own thread, sharing one
// pool. With one connection for all callers it keeps passing between the two threads, handed
// to waiters and re-registered with each caller's context.
TEST_F(PoolTest, OneConnectionServesCallersOnTwoContextsInTurn) {
    Config cfg;
    cfg.maxConns = 1;
    auto pool = openPool(cfg);
    ASSERT_NE(pool, nullptr);

    std::array<asio::io_context, 2> contexts{asio::io_context(1), asio::io_context(1)};
    std::vector<std::future<Result<Rows>>> results;
    for (int i = 0; i < 40; ++i) {
        // Even calls go to the first context and odd ones to the second, 20 each, so waiters from
        // both threads stand in the same queue.
        results.push_back(asio::co_spawn(
            contexts[i % 2],
            [pool]() -> asio::awaitable<Result<Rows>> {
                co_return co_await pool->queryRow("SELECT pg_backend_pid()");
            },
            asio::use_future));
    }
    std::vector<std::thread> threads;
    for (auto& ctx : contexts) {
        // Returns as soon as the context runs out of work; the 30 s only bound a caller that is
        // never served.
        threads.emplace_back([&ctx] { ctx.run_for(30s); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Its socket is registered with one of the contexts: close it before they go.
    pool->close();

    std::set<std::string> backends;
    for (auto& f : results) {
        // The threads are already joined, so nothing can complete a future any more: one that is
        // not ready now never will be.
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "a caller never got its turn";
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message();
        backends.emplace(r->text(0, 0));
    }
    // One pid over all 40 calls: the connection was handed on each time, never replaced.
    EXPECT_EQ(backends.size(), 1u);
}

TEST_F(PoolTest, RecoversAfterItsBackendsAreKilled) {
    auto pool = victimPool();
    auto killer = openPool();
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(killer, nullptr);
    EXPECT_EQ(countBackends(*killer, "victim"), 3);

    EXPECT_EQ(
        terminateBackends(*killer, "application_name = 'victim' AND datname = current_database()"),
        3);

    auto first = run(pool->queryRow("SELECT 1"));
    // Both outcomes are allowed here, since the loss may be noticed before the query is sent or
    // only by it. If it fails, the error must say that the connection was lost.
    if (!first) {
        EXPECT_EQ(first.error().code(), Errc::kConnection) << first.error().message();
    }
    // One failure at most: by now the pool must have dropped the dead connections it meets and
    // opened a live one.
    auto second = run(pool->queryRow("SELECT 1"));
    EXPECT_TRUE(second) << second.error().message();
    EXPECT_LE(countBackends(*killer, "victim"), 3);
}

// The backends of a restart go one by one: the first lost connection finds the others still
// answering, and they must not be trusted afterwards for having been used a moment ago.
TEST_F(PoolTest, IdleConnectionsAreProbedAfterALossEvenWhenRecentlyUsed) {
    auto pool = victimPool();
    auto killer = openPool();
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(killer, nullptr);
    const auto terminate = [&](const std::string& which) {
        EXPECT_GT(terminateBackends(*killer, which), 0) << which;
    };

    // The connection the next query takes, alone.
    auto pid = run(pool->queryRow("SELECT pg_backend_pid()"));
    // The connection goes back as the most recently used one, and the next query is expected to
    // take it again.
    ASSERT_TRUE(pid);
    terminate("pid = " + std::to_string(pid->int64(0, 0).value()));
    auto lost = run(pool->queryRow("SELECT 1"));
    // The failure is part of the setup: a connection used a moment ago is not probed, so the query
    // meets the dead backend, and this loss is what makes the pool suspect the others.
    ASSERT_FALSE(lost) << "the query ran on a terminated backend";
    EXPECT_EQ(lost.error().code(), Errc::kConnection);

    terminate("application_name = 'victim' AND datname = current_database()");
    // The remaining connections are dead too but were used only moments ago. Going by their recent
    // use would fail this query, so success on the first try shows that they were probed.
    auto after = run(pool->queryRow("SELECT 1"));
    EXPECT_TRUE(after) << after.error().message();
}

TEST_F(PoolTest, RetiresIdleAndOldConnections) {
    Config idleCfg;
    idleCfg.url = database()->url({{"application_name", "idle-test"}});
    // The check runs twice within the idle limit, so the connection is closed soon after its 200
    // ms are up.
    idleCfg.maxConnIdleTime = 200ms;
    idleCfg.healthCheckPeriod = 100ms;
    auto idlePool = openPool(idleCfg);
    Config oldCfg;
    // The health check keeps its default of 30 s here, longer than the test waits, so the
    // replacement has to happen when the connection is taken.
    oldCfg.maxConnLifetime = 150ms;
    auto oldPool = openPool(oldCfg);
    auto observer = openPool();
    ASSERT_NE(idlePool, nullptr);
    ASSERT_NE(oldPool, nullptr);
    ASSERT_NE(observer, nullptr);

    ASSERT_TRUE(run(idlePool->exec("SELECT 1")));
    EXPECT_EQ(countBackends(*observer, "idle-test"), 1);
    auto pid1 = run(oldPool->queryRow("SELECT pg_backend_pid()"));
    ASSERT_TRUE(pid1);

    // Both limits are times that must pass: the health check closes the idle connection, and
    // the old one is replaced when next taken after its lifetime.
    EXPECT_TRUE(waitUntil([&] { return countBackends(*observer, "idle-test") == 0; },
                          5s,
                          "the idle connection to be closed"));
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each poll uses the connection again, which must not prolong its life: the lifetime
            // limit applies however busy it is.
            auto pid2 = run(oldPool->queryRow("SELECT pg_backend_pid()"));
            return pid2 && pid2->text(0, 0) != pid1->text(0, 0);
        },
        5s,
        "the old connection to be replaced"));
}

TEST_F(PoolTest, ClosedPoolRefusesWork) {
    auto pool = openPool();
    ASSERT_NE(pool, nullptr);
    pool->close();
    // The call has to come back with an error, not open a new connection or queue for one that
    // will never be free.
    auto r = run(pool->exec("SELECT 1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "postgres pool is closed");
}

// Calls that arrive while a round trip is out share the next one, yet each answers as if it
// had been sent alone: its own result, and a failure of its own only.
TEST_F(PoolTest, SharedCallsGetTheirOwnResultsAndFailAlone) {
    auto pool = openPool();
    ASSERT_NE(pool, nullptr);
    constexpr int kCalls = 40;
    std::vector<Result<Rows>> results(kCalls, Result<Rows>(Rows()));
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Serves as an event, not a clock: it never expires by itself, and the last call to finish
        // cancels it to wake the wait below.
        asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
        int left = kCalls;
        for (int i = 0; i < kCalls; ++i) {
            auto call = [&, i]() -> asio::awaitable<void> {
                // Every fifth divides by zero.
                results[i] = co_await pool->execShared("SELECT 100 / $1::int, pg_backend_pid()",
                                                       Params().add(i % 5));
                if (--left == 0) allDone.cancel();
            };
            // co_spawn keeps its own copy of the lambda, so `call` may go out of scope with each
            // iteration. What the lambda holds by reference lives on, because this coroutine does
            // not end before the last call has.
            asio::co_spawn(ex, call, asio::detached);
        }
        // The cancelled wait ends with an error code, which as_tuple returns as a value; without
        // it the normal ending would be an exception.
        co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
    }());
    std::set<std::string> backends;
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        // Calls 0, 5, 10 and so on divide by zero. They are spread among the others so that a
        // failure in a shared round trip has neighbours it could wrongly take along.
        if (i % 5 == 0) {
            ASSERT_FALSE(results[i]);
            EXPECT_EQ(results[i].error().sqlstate(), "22012");
            continue;
        }
        ASSERT_TRUE(results[i]) << results[i].error().message();
        // Each answer depends on the call's own parameter: call 7 sends 2 and must read 50. A
        // result given to the wrong caller would mostly show here.
        EXPECT_EQ(results[i]->text(0, 0), std::to_string(100 / (i % 5)));
        backends.insert(std::string(results[i]->text(0, 1)));
    }
    // One round trip out at a time takes one connection.
    EXPECT_EQ(backends.size(), 1u);
}

TEST_F(PoolTest, ACancelledSharedCallLeavesTheOthersAndTheLaneWorking) {
    auto pool = openPool();
    ASSERT_NE(pool, nullptr);
    auto observer = openObserver();
    ASSERT_NE(observer, nullptr);
    // Cancelled while its round trip is out.
    const auto slow = runCancelledWhen(pool->execShared("SELECT pg_sleep(0.3)", Params()),
                                       runningAtServer(observer, "SELECT pg_sleep(0.3)"),
                                       "the shared call to run at the server");
    // Sent before the cancelled result is even looked at, so that it can arrive while the 0.3 s
    // sleep is still occupying the round trip.
    const auto quick = run(pool->execShared("SELECT 'quick'", Params()));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code(), Errc::kCancelled);
    ASSERT_TRUE(quick) << quick.error().message();
    EXPECT_EQ(quick->text(0, 0), "quick");
    // A statement refused before it is sent completes without waiting on anything.
    auto refused = run(pool->execShared("SELECT $1", Params().add(std::string_view("a\0b", 3))));
    // The NUL in the parameter gets it refused. The calls after it show that a refusal does not
    // leave the lane believing that a round trip is still out.
    ASSERT_FALSE(refused);
    // Many calls later, the lane still has its round trips.
    for (int i = 0; i < 5; ++i) {
        // Each call is awaited before the next, so each needs a round trip of its own; a lane
        // stuck after the cancellation or the refusal would stop here.
        auto again = run(pool->execShared("SELECT $1::int", Params().add(i)));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->text(0, 0), std::to_string(i));
    }
}

}  // namespace
}  // namespace wgk::postgres
