#include <gtest/gtest.h>

#include "store/statistics.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

class StatisticsTest : public testing::StoreFixture {
protected:
    std::string estimate(const char* table) {
        return column(std::string("SELECT reltuples::bigint FROM pg_class WHERE relname = '") +
                      table + "'");
    }
};

// Only a table that the write may have more than doubled, by enough rows to matter, is
// analyzed; the others keep their statistics (or their lack of them) for autovacuum.
TEST_F(StatisticsTest, AnalyzesTheTablesAWriteOutgrew) {
    sql("INSERT INTO lists SELECT 'l' || i, 'L', 1, 1, 0 FROM generate_series(1, 3000) AS i;"
        "INSERT INTO items SELECT 'i' || i, 'l1', 1, 1, 0 FROM generate_series(1, 3000) AS i;"
        "INSERT INTO notifications (id, eventtype, entitytype) "
        "SELECT 'n' || i, 'created', 'list' FROM generate_series(1, 3000) AS i;"
        "ANALYZE notifications");
    sql("INSERT INTO notifications (id, eventtype, entitytype) "
        "SELECT 'm' || i, 'created', 'list' FROM generate_series(1, 2000) AS i");
    ASSERT_EQ(estimate("lists"), "-1");

    TableGrowth growth;
    growth.lists = 3000;          // never analyzed: analyzed now
    growth.items = 999;           // too few to matter
    growth.notifications = 2000;  // 3,000 estimated: not doubled
    run(analyzeGrownTables(pool_, growth));
    EXPECT_EQ(estimate("lists"), "3000");
    EXPECT_EQ(estimate("items"), "-1");
    EXPECT_EQ(estimate("notifications"), "3000");
}

}  // namespace
}  // namespace wgk::store
