/*
 * Refreshes the planner statistics of tables that a write may have more than doubled. Each table's
 * growth is first held against a fixed threshold, so a small write costs no query. The remaining
 * candidates go to PostgreSQL in one query, and the names it returns are analyzed one after
 * another. Flags indexed like the table list are shared by all calls in the process.
 */
#include "store/statistics.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "postgres/params.hpp"
#include "store/detail/array_text.hpp"

namespace wgk::store {
namespace {

// reltuples is -1 for a table never analyzed.
constexpr std::string_view kOutgrown =
    "SELECT t.name FROM unnest($1::text[], $2::float8[]) AS t(name, grown)\n"
    "JOIN pg_class c ON c.relname = t.name AND c.relnamespace = current_schema()::regnamespace\n"
    "WHERE c.reltuples < t.grown";

struct Table {
    std::string_view name;
    std::int64_t TableGrowth::*rows;
};
constexpr std::array<Table, 5> kTables{{{"lists", &TableGrowth::lists},
                                        {"fields", &TableGrowth::fields},
                                        {"items", &TableGrowth::items},
                                        {"item_values", &TableGrowth::values},
                                        {"notifications", &TableGrowth::notifications}}};

// One ANALYZE of a table at a time in this process: large syncs arriving together need one.
std::array<std::atomic<bool>, kTables.size()> analyzing;

}  // namespace

asio::awaitable<void> analyzeGrownTables(std::shared_ptr<postgres::Pool> pool, TableGrowth growth) {
    detail::ArrayText names;
    detail::ArrayText rows;
    bool any = false;
    for (const Table& t : kTables) {
        const std::int64_t n = growth.*t.rows;
        if (n < kAnalyzeAfterRows) continue;
        names.text(t.name);
        // Appended together with the name, since unnest pairs the two arrays by position.
        rows.integer(n);
        any = true;
    }
    if (!any) co_return;
    postgres::Params params;
    params.add(names.finish()).add(rows.finish());
    // An estimate of 3000 rows is outgrown by 3001 new ones, not by 3000; -1 is below every
    // candidate's growth.
    auto outgrown = co_await pool->exec(kOutgrown, params);
    if (!outgrown) {
        std::fprintf(
            stderr, "[db] statistics check failed: %s\n", outgrown.error().message().c_str());
        co_return;
    }
    for (int r = 0; r < outgrown->size(); ++r) {
        const std::string name(outgrown->text(r, 0));
        for (std::size_t k = 0; k < kTables.size(); ++k) {
            // The name is compared first, so other tables' flags stay untouched. A table already
            // being analyzed is skipped, not waited for.
            if (kTables[k].name != name || analyzing[k].exchange(true)) continue;
            // The name is one of kTables', never the client's.
            auto done = co_await pool->execScript("ANALYZE " + name);
            // Cleared before the result is checked, so a failed ANALYZE does not block later ones.
            analyzing[k].store(false);
            if (!done) {
                std::fprintf(stderr,
                             "[db] analyze %s failed: %s\n",
                             name.c_str(),
                             done.error().message().c_str());
            }
        }
    }
}

}  // namespace wgk::store
