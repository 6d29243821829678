#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "http/handler.hpp"
#include "store/db.hpp"
#include "sync/slots.hpp"

namespace wgk::sync {

/// At most this many syncs run at once in one process.
constexpr std::size_t kSyncSlots = 4;
/// The largest sync body (50 MiB).
constexpr std::int64_t kSyncBodyLimit = 52428800;

/// What the sync route takes from the server's settings.
struct SyncOptions {
    /// SYNC_MAX_FUTURE_SKEW_MS: how far past the server's clock a device time may lie.
    std::int64_t maxFutureSkewMs = 0;
};

/// The device sync route; holds the process's sync slots. Not movable: lives as long as the
/// router's handlers, which point at it.
class SyncRoutes {
public:
    explicit SyncRoutes(store::DB db, SyncOptions options = {});
    SyncRoutes(const SyncRoutes&) = delete;
    SyncRoutes& operator=(const SyncRoutes&) = delete;

    /// POST /api/sync, behind the device-token guard.
    asio::awaitable<http::Response> handleSync(http::Request& req);

private:
    store::DB db_;
    SyncOptions options_;
    SyncSlots syncSlots_;
};

}  // namespace wgk::sync
