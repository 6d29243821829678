#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/batch_writer.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

using base::Result;

class BatchWriterTest : public testing::StoreFixture {};

// Every load goes through the staging tables (a threshold of 0 rows), twice in one transaction:
// the second load must see only its own rows, not the ones the first left in the stage.
TEST_F(BatchWriterTest, ASecondLoadInOneTransactionStagesOnlyItsOwnRows) {
    sql("INSERT INTO lists VALUES ('a', 'A', 1, 1, 0), ('b', 'B', 1, 1, 0)");
    const std::vector<ListView> lists = {
        {"a", "A2", 1, 5, false}, {"b", "B2", 1, 5, false}, {"c", "C", 1, 5, false}};
    const std::vector<RecordTimes> times(lists.size(), RecordTimes{1, 5});
    const std::vector<std::uint32_t> first = {0}, second = {1}, third = {2};
    std::vector<std::int64_t> written;
    std::vector<std::string> inserted;
    int allInserted = 0;
    auto done =
        run(postgres::WithTx(&pool(), [&](postgres::Tx& tx) -> asio::awaitable<Result<void>> {
            BatchWriter writer(tx, 0);
            for (const auto& rows : {first, second}) {
                auto n = co_await writer.update(std::span<const ListView>(lists),
                                                std::span<const std::uint32_t>(rows),
                                                std::span<const RecordTimes>(times));
                if (!n) co_return n.error();
                written.push_back(*n);
            }
            for (const auto& rows : {first, third}) {
                auto r = co_await writer.insertNew(
                    std::span<const ListView>(lists),
                    std::span<const std::uint32_t>(rows),
                    std::span<const RecordTimes>(times),
                    [&](std::string_view id) { inserted.emplace_back(id); },
                    [&] { ++allInserted; });
                if (!r) co_return r;
            }
            co_return Result<void>{};
        }));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(written, (std::vector<std::int64_t>{1, 1}));
    // "a" exists, so the first insert takes nothing; "c" alone is new in the second.
    EXPECT_TRUE(inserted.empty());
    EXPECT_EQ(allInserted, 1);
    EXPECT_EQ(column("SELECT id || ':' || name FROM lists ORDER BY id"), "a:A2,b:B2,c:C");
}

}  // namespace
}  // namespace wgk::store
