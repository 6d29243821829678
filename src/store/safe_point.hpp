#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/executor.hpp"

namespace wgk::store {

/// The safe point, in Unix milliseconds of the database's clock: the earlier of now and the
/// start of the oldest transaction still open on this database. Every row and notification
/// that commits after this call returns carries a write stamp at or after it, so a reader that
/// takes it before reading, and next time asks for stamps at or after it, misses nothing.
/// Sessions of other roles count only when the server's role may see them (superuser or
/// pg_read_all_stats); the server's own sessions always do.
/// `clock` is the database's clock when it was taken: every change that committed before the
/// call carries a write stamp at or before it.
struct SafePointReading {
    std::int64_t point = 0;
    std::int64_t clock = 0;
};
asio::awaitable<base::Result<SafePointReading>> safePoint(postgres::Executor ex);

/// How old a safe point the readers of sync and poll may reuse: a change reaches them at most
/// this much later, and they share one scan of the database's sessions per interval.
inline constexpr std::chrono::milliseconds kSafePointReuse{50};

/// A safe point this process took at most maxAge ago (its clock then 0), or a fresh one. Any
/// safe point taken before a read is as sound for it as a fresh one; an older one only holds
/// newer rows back until the next reader, and spares a frequent reader the scan of every
/// session.
asio::awaitable<base::Result<SafePointReading>> recentSafePoint(postgres::Executor ex,
                                                                std::chrono::milliseconds maxAge);

}  // namespace wgk::store
