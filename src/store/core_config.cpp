/*
 * Keeps one shared configuration row in Postgres and tells other processes when it changes. Reads
 * and saves turn the row into the same stored form; a save locks the row, lets the caller's merge
 * build the next content from the current one, and signals a channel once the transaction has
 * committed. The follower listens on that channel over a connection of its own and runs its
 * callback after connecting, after a wake-up and after a quiet period, so a missed signal only
 * delays a change.
 */
#include "store/core_config.hpp"

#include <cstdio>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "postgres/connection.hpp"
#include "postgres/tx.hpp"

namespace wgk::store {
namespace {

// Errors, cancellation included, come back as values, so an interrupted timer wait returns
// normally instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// NULL secrets read as an empty string, and kUpdate turns an empty string back into NULL, so "no
// secrets" survives a round trip.
constexpr std::string_view kRead =
    "SELECT version, info, coalesce(encode(secrets, 'hex'), '') FROM wgk_core_config "
    "WHERE id = 1";
// The row exists before it is locked, so that two first pushes queue on it like later ones.
constexpr std::string_view kEnsure =
    "INSERT INTO wgk_core_config (id, version, info) VALUES (1, 0, '{}') "
    "ON CONFLICT (id) DO NOTHING";
// FOR UPDATE makes a second push wait for the first to commit, so its merge starts from the first
// one's result and loses nothing.
constexpr std::string_view kLock =
    "SELECT version, info, coalesce(encode(secrets, 'hex'), '') FROM wgk_core_config "
    "WHERE id = 1 FOR UPDATE";
constexpr std::string_view kUpdate =
    "UPDATE wgk_core_config SET version = version + 1, info = $1, "
    "secrets = decode(nullif($2, ''), 'hex'), updated_at = now() WHERE id = 1 "
    "RETURNING version";
// After the commit: a notify inside the transaction would hold the commit lock for it.
constexpr std::string_view kSignal = "SELECT pg_notify('wgk_core_config', $1)";
constexpr std::string_view kListen = "LISTEN wgk_core_config";

// The wait doubles after each failed attempt: 100 ms, 200, 400 and so on to 3200, then 5 s from
// there on.
constexpr auto kReconnectFirst = std::chrono::milliseconds(100);
constexpr auto kReconnectMax = std::chrono::seconds(5);

// A missing row is not an error: it gives a default StoredCoreConfig.
base::Result<StoredCoreConfig> storedOf(const postgres::Rows& rows) {
    if (rows.empty()) return StoredCoreConfig{};
    auto version = rows.int64(0, 0);
    if (!version) return version.error();
    return StoredCoreConfig{*version, std::string(rows.text(0, 1)), std::string(rows.text(0, 2))};
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

}  // namespace

asio::awaitable<base::Result<StoredCoreConfig>> readCoreConfig(postgres::Pool& pool) {
    auto rows = co_await pool.exec(kRead);
    if (!rows) co_return base::wrap("read core config", rows.error());
    auto stored = storedOf(*rows);
    if (!stored) co_return base::wrap("read core config", stored.error());
    co_return *stored;
}

// `merge` is held by reference across suspensions, so it must outlive the coroutine. It runs under
// the row lock, and an error from it comes back wrapped, with no signal sent.
asio::awaitable<base::Result<StoredCoreConfig>> saveCoreConfig(postgres::Pool& pool,
                                                               const CoreConfigMerge& merge) {
    StoredCoreConfig saved;
    auto committed = co_await postgres::WithTx(
        &pool, [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
            if (auto ensured = co_await tx.exec(kEnsure); !ensured) co_return ensured.error();
            auto rows = co_await tx.exec(kLock);
            if (!rows) co_return rows.error();
            auto current = storedOf(*rows);
            if (!current) co_return current.error();
            auto next = merge(*current);
            if (!next) co_return next.error();
            postgres::Params p;
            p.add(next->info);
            p.add(next->secrets);
            auto updated = co_await tx.queryRow(kUpdate, p);
            if (!updated) co_return updated.error();
            auto version = updated->int64(0, 0);
            if (!version) co_return version.error();
            saved = std::move(*next);
            // The database assigns the version, so whatever `merge` left there is overwritten: the
            // first push onto the fresh row at 0 returns 1.
            saved.version = *version;
            co_return base::Result<void>{};
        });
    if (!committed) co_return base::wrap("save core config", committed.error());
    postgres::Params p;
    p.add(saved.version);
    // The push is already committed, so a failed signal is logged and the save still succeeds.
    if (auto signalled = co_await pool.exec(kSignal, p); !signalled) {
        // The others find the push by their next periodic read.
        std::fprintf(
            stderr, "[coreconfig] signal failed: %s\n", signalled.error().message().c_str());
    }
    co_return saved;
}

asio::awaitable<void> followCoreConfig(std::shared_ptr<postgres::Pool> pool,
                                       std::function<asio::awaitable<void>()> changed) {
    using namespace asio::experimental::awaitable_operators;
    // With throwing off, cancellation no longer unwinds the coroutine, so the loop has to test the
    // state itself after its waits.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto backoff = std::chrono::steady_clock::duration(kReconnectFirst);
    bool lost = false;
    for (;;) {
        // LISTEN belongs to one database session, so the follower keeps this connection for as
        // long as it listens.
        auto conn = co_await postgres::Connection::open(co_await asio::this_coro::executor,
                                                        pool->connectSettings());
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        base::Result<postgres::Rows> listening = base::Error(base::Errc::kConnection, "");
        if (conn) listening = co_await (*conn)->execSimple(kListen);
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (!conn || !listening) {
            // `lost` limits the log to one line per outage, however many attempts fail.
            if (!lost) {
                std::fprintf(stderr,
                             "[coreconfig] listen failed: %s\n",
                             (conn ? listening.error() : conn.error()).message().c_str());
                lost = true;
            }
            co_await sleepFor(backoff);
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kReconnectMax);
            continue;
        }
        if (lost) std::fprintf(stderr, "[coreconfig] listening again\n");
        lost = false;
        backoff = kReconnectFirst;
        // A push that committed while nobody listened is found by reading once listening.
        for (;;) {
            co_await changed();
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            asio::steady_timer recheck(co_await asio::this_coro::executor, kCoreConfigRecheck);
            // The first to finish cancels the other. Index 0 is the listener, whose error means
            // reconnecting; index 1 is the timer, which leads to another `changed()`.
            auto woke = co_await ((*conn)->waitNotifications() || recheck.async_wait(kTuple));
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            if (woke.index() == 0 && !std::get<0>(woke)) {
                std::fprintf(stderr,
                             "[coreconfig] listen failed: %s\n",
                             std::get<0>(woke).error().message().c_str());
                lost = true;
                break;
            }
        }
    }
}

}  // namespace wgk::store
