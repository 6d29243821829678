#include "store/safe_point.hpp"

namespace wgk::store {
namespace {

// A transaction shows in pg_stat_activity from its start, before any statement of it runs and
// so before it stamps anything; it leaves only after its commit is visible. Background workers
// (autovacuum and the like) write no rows of ours and are left out.
constexpr std::string_view kSafePoint =
    "SELECT floor(extract(epoch FROM LEAST(clock_timestamp(), min(xact_start))) * 1000)::bigint\n"
    "FROM pg_stat_activity\n"
    "WHERE datname = current_database() AND backend_type = 'client backend'\n"
    "AND pid <> pg_backend_pid()";

}  // namespace

asio::awaitable<base::Result<std::int64_t>> safePoint(postgres::Executor ex) {
    auto row = co_await ex.queryRow(kSafePoint);
    if (!row) co_return base::wrap("read safe point", row.error());
    co_return row->int64(0, 0);
}

}  // namespace wgk::store
