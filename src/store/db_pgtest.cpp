#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/testing/wait.hpp"
#include "postgres/testing/pool_fixture.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"

namespace wgk::store {
namespace {

using namespace std::chrono_literals;
using base::Errc;
using base::Result;
using postgres::Params;
using postgres::Rows;

// Splits captured output at newlines. A final newline adds no empty entry: "a\nb\n" gives two
// lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class DbTest : public postgres::testing::PoolFixture {
protected:
    // A fresh, empty schema per test, so old shapes can be built from scratch.
    void SetUp() override {
        // The base fixture goes first because openPool() is inherited from it. A failed ASSERT in
        // SetUp makes gtest skip the test body, so no test runs with a null pool or with tables
        // left by an earlier one.
        PoolFixture::SetUp();
        pool_ = openPool();
        ASSERT_NE(pool_, nullptr);
        ASSERT_TRUE(run(pool_->execScript("DROP SCHEMA public CASCADE; CREATE SCHEMA public;")));
    }

    // A failing statement is recorded without stopping the test and yields an empty Rows, so a
    // caller must check size() before it reads a cell.
    Rows query(std::string_view sql, const Params& p = {}) {
        auto r = run(pool_->exec(sql, p));
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : Rows();
    }

    // Everything the schema defines, as comparable text.
    std::string catalogSnapshot() {
        // Every query below has an ORDER BY, since two snapshots are compared as whole strings and
        // unordered catalog rows could differ without any change to the schema.
        std::string out;
        auto cols = query(
            "SELECT table_name, column_name, data_type, is_nullable, coalesce(column_default, '') "
            "FROM information_schema.columns WHERE table_schema = 'public' "
            "ORDER BY table_name, column_name");
        for (int i = 0; i < cols.size(); ++i) {
            for (int c = 0; c < cols.columns(); ++c) {
                // Each cell ends with a bar, so a column's line starts like "lists|createdat|".
                // The first schema test looks for tables by that form.
                out.append(cols.text(i, c)).append("|");
            }
            out += "\n";
        }
        auto idx =
            query("SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname");
        for (int i = 0; i < idx.size(); ++i) {
            out.append(idx.text(i, 0)).append("\n");
        }
        auto cons = query(
            "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint "
            "WHERE connamespace = 'public'::regnamespace ORDER BY conname");
        for (int i = 0; i < cons.size(); ++i) {
            out.append(cons.text(i, 0)).append(" ").append(cons.text(i, 1)).append("\n");
        }
        return out;
    }

    std::shared_ptr<postgres::Pool> pool_;
};

TEST_F(DbTest, SchemaCreatesEverythingAndASecondRunChangesNothing) {
    DB db(pool_);
    auto first = run(db.initSchema());
    ASSERT_TRUE(first) << first.error().message();
    const std::string once = catalogSnapshot();
    for (const char* table : {"lists",
                              "fields",
                              "items",
                              "item_values",
                              "notifications",
                              "auth_users",
                              "auth_sessions",
                              "tessary_setup_state",
                              "veyra_totp_cache",
                              "api_tokens"}) {
        EXPECT_NE(once.find(std::string(table) + "|"), std::string::npos) << table;
    }
    EXPECT_NE(once.find("idx_item_values_updatedat"), std::string::npos);
    EXPECT_NE(once.find("auth_users_email_idx"), std::string::npos);

    query(
        "INSERT INTO auth_users (username, password_hash, created_at) VALUES "
        "('first', 'x', now() - interval '1 day'), ('second', 'x', now())");
    auto again = run(db.initSchema());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(catalogSnapshot(), once);
    auto roles = query("SELECT username, role FROM auth_users ORDER BY id");
    ASSERT_EQ(roles.size(), 2);
    EXPECT_EQ(roles.text(0, 1), "superadmin");
    EXPECT_EQ(roles.text(1, 1), "user");
    // A third run with a superadmin present promotes nobody else.
    ASSERT_TRUE(run(db.initSchema()));
    EXPECT_EQ(query("SELECT 1 FROM auth_users WHERE role = 'superadmin'").size(), 1);
}

TEST_F(DbTest, SchemaUpgradesAnOldDatabase) {
    ASSERT_TRUE(run(pool_->execScript(R"SQL(
        CREATE TABLE lists (id TEXT PRIMARY KEY, name TEXT NOT NULL, createdat BIGINT NOT NULL,
            updatedat BIGINT NOT NULL, isdeleted INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE fields (id TEXT PRIMARY KEY, name TEXT NOT NULL, fieldtype TEXT NOT NULL,
            fieldoptions TEXT, listid TEXT NOT NULL REFERENCES lists(id),
            "order" INTEGER NOT NULL, createdat BIGINT NOT NULL, updatedat BIGINT NOT NULL,
            isdeleted INTEGER NOT NULL DEFAULT 0);
        INSERT INTO lists VALUES ('l1', 'Groceries', 1, 1, 0);
        INSERT INTO fields VALUES ('f1', 'Name', 'TEXT', NULL, 'l1', 0, 1, 1, 0),
                                  ('f2', 'Qty', 'NUMBER', NULL, 'l1', 1, 1, 1, 0);
        CREATE TABLE auth_users (id BIGSERIAL PRIMARY KEY, username TEXT NOT NULL UNIQUE,
            password_hash TEXT NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
            updated_at TIMESTAMPTZ NOT NULL DEFAULT now());
        INSERT INTO auth_users (id, username, password_hash, created_at) VALUES
            (1, 'late', 'x', '2024-01-02T00:00:00Z'),
            (3, 'tie-high-id', 'x', '2024-01-01T00:00:00Z'),
            (2, 'tie-low-id', 'x', '2024-01-01T00:00:00Z');
        CREATE INDEX auth_users_singleton_idx ON auth_users (username);
        CREATE TABLE api_tokens (id BIGSERIAL PRIMARY KEY,
            user_id BIGINT NOT NULL CONSTRAINT api_tokens_user_id_fkey REFERENCES auth_users(id),
            token_hash TEXT NOT NULL UNIQUE, created_at TIMESTAMPTZ NOT NULL DEFAULT now());
        INSERT INTO api_tokens (user_id, token_hash) VALUES (1, 'h1');
    )SQL")));

    DB db(pool_);
    auto r = run(db.initSchema());
    ASSERT_TRUE(r) << r.error().message();

    auto fields = query("SELECT id, alignment FROM fields ORDER BY id");
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields.text(0, 1), "start");
    EXPECT_EQ(fields.text(1, 1), "start");

    auto roles = query("SELECT id, role, email, totp_enabled FROM auth_users ORDER BY id");
    ASSERT_EQ(roles.size(), 3);
    EXPECT_EQ(roles.text(0, 1), "user");
    EXPECT_EQ(roles.text(1, 1), "superadmin");  // earliest created_at, smaller id of the tie
    EXPECT_EQ(roles.text(2, 1), "user");
    EXPECT_EQ(roles.text(0, 2), "");
    EXPECT_EQ(roles.boolean(0, 3).value(), false);

    EXPECT_EQ(query("SELECT 1 FROM pg_indexes WHERE indexname = 'auth_users_singleton_idx'").size(),
              0);
    EXPECT_EQ(query("SELECT 1 FROM pg_constraint WHERE conname = 'api_tokens_user_id_fkey'").size(),
              0);
    // Tokens may now belong to accounts without a local row.
    EXPECT_TRUE(
        run(pool_->exec("INSERT INTO api_tokens (user_id, token_hash) VALUES (999, 'h2')")));
    EXPECT_EQ(query("SELECT 1 FROM api_tokens").size(), 2);
}

TEST_F(DbTest, FailingSchemaLeavesNothingBehind) {
    // Two addresses equal but for case make the unique email index fail midway.
    ASSERT_TRUE(run(pool_->execScript(
        "CREATE TABLE auth_users (id BIGSERIAL PRIMARY KEY, username TEXT NOT NULL UNIQUE, "
        "email TEXT NOT NULL DEFAULT '', password_hash TEXT NOT NULL); "
        "INSERT INTO auth_users (username, email, password_hash) VALUES "
        "('a', 'Same@Example.com', 'x'), ('b', 'same@example.com', 'x')")));
    DB db(pool_);
    auto r = run(db.initSchema());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("initialize schema: ", 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().sqlstate(), "23505");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(query("SELECT 1 FROM pg_tables WHERE tablename = 'lists'").size(), 0);
    EXPECT_EQ(query("SELECT 1 FROM information_schema.columns WHERE table_name = 'auth_users' "
                    "AND column_name = 'role'")
                  .size(),
              0);
}

TEST_F(DbTest, SchemaConstraintsHold) {
    DB db(pool_);
    ASSERT_TRUE(run(db.initSchema()));
    struct Case {
        const char* name;
        const char* sql;
        const char* sqlstate;  // empty: must succeed
    };
    const Case cases[] = {
        {"setup row", "INSERT INTO tessary_setup_state (claimed) VALUES (true)", ""},
        {"second setup row", "INSERT INTO tessary_setup_state (id) VALUES (1)", "23505"},
        {"setup row id 2", "INSERT INTO tessary_setup_state (id) VALUES (2)", "23514"},
        {"two empty emails",
         "INSERT INTO auth_users (username, password_hash) VALUES ('u1', 'x'), ('u2', 'x')",
         ""},
        {"emails differing in case",
         "INSERT INTO auth_users (username, email, password_hash) VALUES "
         "('u3', 'A@b.c', 'x'), ('u4', 'a@B.c', 'x')",
         "23505"},
        {"field of a missing list",
         "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
         "VALUES ('f', 'n', 'TEXT', 'nope', 0, 1, 1)",
         "23503"},
        {"field of a soft-deleted list",
         "INSERT INTO lists VALUES ('gone', 'n', 1, 1, 1); "
         "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
         "VALUES ('f', 'n', 'TEXT', 'gone', 0, 1, 1)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(pool_->execScript(c.sql));
        if (*c.sqlstate == '\0') {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().sqlstate(), c.sqlstate);
        }
    }
    EXPECT_EQ(query("SELECT alignment FROM fields WHERE id = 'f'").text(0, 0), "start");
}

TEST_F(DbTest, ConnectWithRetryLogsEachFailedAttempt) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto failed = run([&]() -> asio::awaitable<Result<void>> {
        auto db = co_await connectWithRetry(ioc_.get_executor(),
                                            "postgresql://postgres@127.0.0.1:1/postgres",
                                            postgres::startupRetryOptions(100, 3));
        if (db) co_return Result<void>{};
        co_return db.error();
    }());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto out = lines(::testing::internal::GetCapturedStdout());
    const auto err = lines(::testing::internal::GetCapturedStderr());

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("ping postgres: ", 0), 0u);
    EXPECT_GE(elapsed, 500ms);  // two waits of the 250 ms floor
    EXPECT_EQ(out,
              (std::vector<std::string>{"[DB] Retrying in 250ms...", "[DB] Retrying in 250ms..."}));
    ASSERT_EQ(err.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(err[i],
                  "[DB] Initialization attempt " + std::to_string(i + 1) +
                      " failed: " + failed.error().message());
    }
}

TEST_F(DbTest, ConnectWithRetrySucceedsQuietlyAtTheFirstAttempt) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto opened = run([&]() -> asio::awaitable<Result<std::int64_t>> {
        auto db = co_await connectWithRetry(ioc_.get_executor(),
                                            "  " + database()->url() + "  ",
                                            postgres::startupRetryOptions(5000, 1));
        if (!db) co_return db.error();
        auto rows = co_await db->pool().queryRow("SELECT count(*) FROM lists");
        db->close();
        if (!rows) co_return rows.error();
        co_return rows->int64(0, 0).value();
    }());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, 0);
}

TEST_F(DbTest, ConnectWithRetryStopsWaitingWhenCancelled) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto r = run([&]() -> asio::awaitable<Result<void>> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 300ms);
        auto attempt = [ex]() -> asio::awaitable<Result<void>> {
            auto db = co_await connectWithRetry(ex,
                                                "postgresql://postgres@127.0.0.1:1/postgres",
                                                postgres::startupRetryOptions(60000, 0));
            if (db) co_return Result<void>{};
            co_return db.error();
        };
        auto [order, thrown, result, timerEc] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, std::move(attempt), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (thrown) std::rethrow_exception(thrown);
        co_return result;
    }());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::kCancelled);
}

class MaintenanceTest : public DbTest {
protected:
    // Runs a maintenance loop for `span`, then cancels it as the server's shutdown does.
    std::string runLoopFor(asio::awaitable<void> loop, std::chrono::milliseconds span) {
        ::testing::internal::CaptureStdout();
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex, span);
            // The loop does not return by itself, so the timer finishes first and cancels it. The
            // group then waits for the loop to unwind, which means no output can arrive after the
            // capture ends.
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, std::move(loop), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        }());
        return ::testing::internal::GetCapturedStdout();
    }

    // Runs a maintenance loop until `countSql` counts `want`, checked between its runs, then
    // cancels it as the server's shutdown does; what the loop printed meanwhile.
    std::string runLoopUntil(asio::awaitable<void> loop,
                             std::string countSql,
                             std::int64_t want,
                             std::string_view what) {
        constexpr auto kTimeout = 10s;
        bool reached = false;
        ::testing::internal::CaptureStdout();
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto watch = [&]() -> asio::awaitable<void> {
                const auto deadline = std::chrono::steady_clock::now() + kTimeout;
                while (std::chrono::steady_clock::now() < deadline) {
                    auto count = co_await pool_->queryRow(countSql);
                    if (count && count->int64(0, 0).value() == want) {
                        reached = true;
                        co_return;
                    }
                    asio::steady_timer pause(ex, base::testing::kWaitPause);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            };
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, std::move(loop), asio::deferred),
                asio::co_spawn(ex, watch, asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        }());
        auto out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reached) << "waited " << kTimeout.count() << " s for " << what;
        return out;
    }
};

TEST_F(MaintenanceTest, CleanupDeletesNotificationsPastRetention) {
    DB db(pool_);
    ASSERT_TRUE(run(db.initSchema()));
    const std::int64_t now = base::nowMillis();
    query(
        "INSERT INTO notifications (id, eventtype, entitytype, createdat) VALUES "
        "('old', 'update', 'list', $1), ('fresh', 'update', 'list', $2)",
        Params().add(now - 3600000).add(now));

    // Nothing runs before the first interval has passed.
    EXPECT_EQ(runLoopFor(db.cleanupNotifications(60s, 10s), 200ms), "");
    EXPECT_EQ(query("SELECT id FROM notifications").size(), 2);

    EXPECT_EQ(runLoopUntil(db.cleanupNotifications(60s, 100ms),
                           "SELECT count(*) FROM notifications",
                           1,
                           "the old notification to be deleted"),
              "");
    auto left = query("SELECT id FROM notifications");
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.text(0, 0), "fresh");
}

TEST_F(MaintenanceTest, NegativeRetentionDeletesEverythingOlderThanTheRun) {
    DB db(pool_);
    ASSERT_TRUE(run(db.initSchema()));
    query(
        "INSERT INTO notifications (id, eventtype, entitytype, createdat) VALUES "
        "('just-now', 'update', 'list', $1)",
        Params().add(base::nowMillis()));
    runLoopUntil(db.cleanupNotifications(-5s, 100ms),
                 "SELECT count(*) FROM notifications",
                 0,
                 "the notification to be deleted");
}

TEST_F(MaintenanceTest, PruneDeletesExpiredSessionsAndLogsFailures) {
    DB db(pool_);
    // Without the schema the statement fails: the loop logs each run and keeps going.
    const auto failures = lines(runLoopFor(db.pruneExpiredSessions(100ms), 350ms));
    ASSERT_GE(failures.size(), 2u);
    for (const auto& line : failures) {
        EXPECT_EQ(line.rfind("[db] session prune failed: ", 0), 0u) << line;
        EXPECT_NE(line.find("42P01"), std::string::npos) << line;
    }

    ASSERT_TRUE(run(db.initSchema()));
    query("INSERT INTO auth_users (id, username, password_hash) VALUES (1, 'u', 'x')");
    query(
        "INSERT INTO auth_sessions (user_id, token_hash, expires_at) VALUES "
        "(1, 'expired', now() - interval '1 minute'), (1, 'valid', now() + interval '1 day')");
    EXPECT_EQ(runLoopUntil(db.pruneExpiredSessions(100ms),
                           "SELECT count(*) FROM auth_sessions",
                           1,
                           "the expired session to be deleted"),
              "");
    auto left = query("SELECT token_hash FROM auth_sessions");
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.text(0, 0), "valid");
}

}  // namespace
}  // namespace wgk::store
