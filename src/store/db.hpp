#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/pool.hpp"
#include "postgres/startup_retry.hpp"

namespace wgk::store {

/// The database handle. Copies share the one pool.
class DB {
public:
    explicit DB(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

    postgres::Pool& pool() { return *pool_; }

    /// Runs the schema script; "initialize schema: %w" on failure.
    asio::awaitable<base::Result<void>> initSchema();
    void close() { pool_->close(); }

    /// Deletes expired legacy sessions every interval, the first time one interval after the
    /// start; runs until the calling coroutine is cancelled.
    asio::awaitable<void> pruneExpiredSessions(
        std::chrono::milliseconds interval = std::chrono::hours(1));
    /// Deletes notifications older than `retention` (NOTIF_RETENTION_MS; negative counts as 0)
    /// every interval; runs until the calling coroutine is cancelled.
    asio::awaitable<void> cleanupNotifications(
        std::chrono::milliseconds retention,
        std::chrono::milliseconds interval = std::chrono::hours(1));

private:
    std::shared_ptr<postgres::Pool> pool_;
};

/// Opens the pool with the server's settings (20 connections, none kept idle, 1 h lifetime,
/// 30 min idle close, 30 s health check, 10 s connect timeout) on the trimmed url.
asio::awaitable<base::Result<DB>> connectDB(asio::any_io_executor ex, std::string_view url);

/// The start-up loop: connectDB and initSchema, retried per `retry`, with one log line per
/// failure and per retry. The wait between attempts ends early, with kCancelled, when the
/// calling coroutine is cancelled.
asio::awaitable<base::Result<DB>> connectWithRetry(asio::any_io_executor ex,
                                                   std::string_view url,
                                                   postgres::StartupRetryOptions retry);

}  // namespace wgk::store
