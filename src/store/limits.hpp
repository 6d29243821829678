#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/pool.hpp"

// Fixed-window counters of the rate and attempt limits, shared by every server process on the
// database. One row per live window in wgk_limit_windows (unlogged: a crash forgets the counts,
// as a restart did when they lived in memory). A key is stored only as the digest of its limiter
// and its text, so account names never reach the table and every row has the same size.

namespace wgk::store {

/// A key's window as a counting or reading statement left it.
struct LimitWindow {
    /// Requests counted in the live window; 0 when there is none.
    std::int64_t count = 0;
    /// Until the window ends, rounded up to the millisecond; zero when there is none.
    std::chrono::milliseconds remaining{0};
};

/// Expired windows one counting statement removes besides its own: each request adds at most
/// one row, so the table never holds many more rows than the windows still running.
inline constexpr int kLimitPruneBatch = 8;

/// Counts one request for `key` of `limiter` in one statement, starting a new window of
/// `window` when there is none or the last one ended. Error: "count limit: %w".
asio::awaitable<base::Result<LimitWindow>> countLimit(postgres::Pool& pool,
                                                      std::string_view limiter,
                                                      std::string_view key,
                                                      std::chrono::milliseconds window);

/// The key's live window without counting. Error: "read limit: %w".
asio::awaitable<base::Result<LimitWindow>> readLimit(postgres::Pool& pool,
                                                     std::string_view limiter,
                                                     std::string_view key);

}  // namespace wgk::store
