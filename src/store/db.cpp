#include "store/db.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/text.hpp"

namespace wgk::store {
namespace {

constexpr std::string_view kPruneSessions = "DELETE FROM auth_sessions WHERE expires_at < now()";
constexpr std::string_view kDeleteOldNotifications =
    "DELETE FROM notifications WHERE createdat < $1";

// Waits d; false when the calling coroutine was cancelled meanwhile.
asio::awaitable<bool> waitFor(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec && !base::isCancelled(co_await asio::this_coro::cancellation_state);
}

}  // namespace

asio::awaitable<base::Result<DB>> connectDB(asio::any_io_executor ex, std::string_view url) {
    postgres::Config cfg;
    cfg.url = base::trimUnicodeSpace(url);
    auto pool = co_await postgres::Open(std::move(ex), std::move(cfg));
    if (!pool) co_return pool.error();
    co_return DB(std::move(*pool));
}

asio::awaitable<base::Result<DB>> connectWithRetry(asio::any_io_executor ex,
                                                   std::string_view url,
                                                   postgres::StartupRetryOptions retry) {
    for (std::int64_t attempt = 1;; ++attempt) {
        base::Error failure;
        auto db = co_await connectDB(ex, url);
        if (db) {
            auto schema = co_await db->initSchema();
            if (schema) {
                if (attempt > 1) {
                    std::fprintf(stdout,
                                 "[DB] Connected after %lld attempt(s)\n",
                                 static_cast<long long>(attempt));
                    std::fflush(stdout);
                }
                co_return std::move(*db);
            }
            db->close();
            failure = schema.error();
        } else {
            failure = db.error();
        }
        std::fprintf(stderr,
                     "[DB] Initialization attempt %lld failed: %s\n",
                     static_cast<long long>(attempt),
                     failure.message().c_str());
        std::fflush(stderr);
        if (failure.isCancelled()) co_return failure;
        if (retry.maxAttempts > 0 && attempt >= retry.maxAttempts) co_return failure;

        std::fprintf(
            stdout, "[DB] Retrying in %s...\n", base::formatDuration(retry.interval).c_str());
        std::fflush(stdout);
        if (!co_await waitFor(retry.interval)) {
            co_return base::Error(base::Errc::kCancelled, "context canceled");
        }
    }
}

asio::awaitable<void> DB::pruneExpiredSessions(std::chrono::milliseconds interval) {
    for (;;) {
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (!co_await waitFor(interval)) co_return;
        auto r = co_await pool_->exec(kPruneSessions);
        if (!r) {
            if (r.error().isCancelled()) co_return;
            std::fprintf(stdout, "[db] session prune failed: %s\n", r.error().message().c_str());
            std::fflush(stdout);
        }
    }
}

asio::awaitable<void> DB::cleanupNotifications(std::chrono::milliseconds retention,
                                               std::chrono::milliseconds interval) {
    const std::int64_t retentionMs = std::max<std::int64_t>(retention.count(), 0);
    for (;;) {
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (!co_await waitFor(interval)) co_return;
        const std::int64_t cutoff = base::nowMillis() - retentionMs;
        auto r = co_await pool_->exec(kDeleteOldNotifications, postgres::Params().add(cutoff));
        if (!r) {
            if (r.error().isCancelled()) co_return;
            std::fprintf(
                stdout, "[db] notification cleanup failed: %s\n", r.error().message().c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace wgk::store
