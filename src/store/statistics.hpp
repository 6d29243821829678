#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "postgres/pool.hpp"

namespace wgk::store {

/// Rows a write may have added to each table.
struct TableGrowth {
    std::int64_t lists = 0;
    std::int64_t fields = 0;
    std::int64_t items = 0;
    std::int64_t values = 0;
    std::int64_t notifications = 0;
};

/// Below this many rows a write leaves the statistics to autovacuum.
inline constexpr std::int64_t kAnalyzeAfterRows = 1000;

/// Analyzes each table that `growth` may have more than doubled since its statistics were
/// taken (or that has none yet). A large first sync otherwise leaves the planner with the
/// estimates of the tables it found, and the next reads and writes scan whole tables until
/// autovacuum comes by. Failures are logged; the statistics are only a hint.
asio::awaitable<void> analyzeGrownTables(std::shared_ptr<postgres::Pool> pool, TableGrowth growth);

}  // namespace wgk::store
