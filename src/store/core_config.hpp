#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/pool.hpp"

// The last pushed core-service configuration, one row (id 1) of wgk_core_config, so that every
// server process on the database, and every one started later, serves the same. A push commits
// the merged row and then signals on its own channel; the processes follow the channel on a
// connection of their own and read the row again now and then, which heals a lost signal.

namespace wgk::store {

/// The stored configuration as text; what it means is coreconfig's business.
struct StoredCoreConfig {
    /// Goes up by one with every push; 0 while nothing was pushed.
    std::int64_t version = 0;
    /// The addresses, as JSON text.
    std::string info;
    /// The sealed secrets, in hexadecimal; empty when there are none.
    std::string secrets;
};

/// The stored configuration; version 0 when nothing was pushed yet. Error:
/// "read core config: %w".
asio::awaitable<base::Result<StoredCoreConfig>> readCoreConfig(postgres::Pool& pool);

/// Turns the stored configuration (version 0: none yet) into the one to store.
using CoreConfigMerge = std::function<base::Result<StoredCoreConfig>(const StoredCoreConfig&)>;

/// Merges a push in one transaction that holds the row locked, so that concurrent pushes to
/// several processes each build on the other; `merge`'s version is ignored, the stored one goes
/// up by one. Signals the other processes after the commit. Returns what was stored. Error:
/// "save core config: %w".
asio::awaitable<base::Result<StoredCoreConfig>> saveCoreConfig(postgres::Pool& pool,
                                                               const CoreConfigMerge& merge);

/// How often a follower reads the row without a signal.
inline constexpr std::chrono::seconds kCoreConfigRecheck{5};

/// Runs `changed` whenever the stored configuration may have changed: once listening, on every
/// signal, every kCoreConfigRecheck and after reconnecting. Listens on a connection outside the
/// pool, reconnecting with backoff. Runs until the calling coroutine is cancelled.
asio::awaitable<void> followCoreConfig(std::shared_ptr<postgres::Pool> pool,
                                       std::function<asio::awaitable<void>()> changed);

}  // namespace wgk::store
