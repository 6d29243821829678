#include "store/safe_point.hpp"

#include <atomic>

namespace wgk::store {
namespace {

// A transaction shows in pg_stat_activity from its start, before any statement of it runs and
// so before it stamps anything; it leaves only after its commit is visible. Background workers
// (autovacuum and the like) write no rows of ours and are left out.
constexpr std::string_view kSafePoint =
    "SELECT floor(extract(epoch FROM LEAST(clock_timestamp(), min(xact_start))) * 1000)::bigint,\n"
    "floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint\n"
    "FROM pg_stat_activity\n"
    "WHERE datname = current_database() AND backend_type = 'client backend'\n"
    "AND pid <> pg_backend_pid()";

// The newest safe point taken and when (steady clock); each only ever moves forward, and a
// reader that sees one updated before the other still gets a sound, if older, point.
std::atomic<std::int64_t> latestPoint{0};
std::atomic<std::int64_t> latestTakenNs{0};

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void raise(std::atomic<std::int64_t>& cell, std::int64_t v) {
    std::int64_t seen = cell.load(std::memory_order_relaxed);
    while (seen < v && !cell.compare_exchange_weak(
                           seen, v, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

}  // namespace

asio::awaitable<base::Result<SafePointReading>> safePoint(postgres::Executor ex) {
    const std::int64_t asked = steadyNs();
    auto row = co_await ex.queryRow(kSafePoint);
    if (!row) co_return base::wrap("read safe point", row.error());
    auto point = row->int64(0, 0);
    if (!point) co_return base::wrap("read safe point", point.error());
    auto clock = row->int64(0, 1);
    if (!clock) co_return base::wrap("read safe point", clock.error());
    raise(latestPoint, *point);
    raise(latestTakenNs, asked);
    co_return SafePointReading{*point, *clock};
}

asio::awaitable<base::Result<SafePointReading>> recentSafePoint(postgres::Executor ex,
                                                                std::chrono::milliseconds maxAge) {
    const std::int64_t asked = steadyNs();
    // Acquire pairs with the release of the writer that stored the time after its point.
    if (asked - latestTakenNs.load(std::memory_order_acquire) <
        std::chrono::nanoseconds(maxAge).count()) {
        co_return SafePointReading{latestPoint.load(std::memory_order_relaxed), 0};
    }
    co_return co_await safePoint(ex);
}

}  // namespace wgk::store
