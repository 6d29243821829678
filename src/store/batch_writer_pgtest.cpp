#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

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

// A sync locks the stored rows it may change. Another writer's insert below one of them checks
// its foreign keys with a share lock that the sync's lock must not block: the insert holds its
// own new row meanwhile, and the sync, reaching that row, would wait for it in turn.
TEST_F(BatchWriterTest, LockedRowsLeaveTheForeignKeyChecksOfOtherWritersFree) {
    sql("INSERT INTO lists VALUES ('l', 'L', 1, 1, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat)"
        " VALUES ('f', 'F', 'TEXT', 'l', 0, 1, 1);"
        "INSERT INTO items (id, listid, createdat, updatedat) VALUES ('i', 'l', 1, 1)");
    std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(database()->url().c_str()),
                                                       &PQfinish);
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK);
    PQclear(PQexec(other.get(), "SET statement_timeout = '3s'"));
    const auto otherWrites = [&](const char* statement) {
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(other.get(), statement), &PQclear);
        return PQresultStatus(r.get()) == PGRES_COMMAND_OK
                   ? std::string("ok")
                   : std::string(PQresultErrorMessage(r.get()));
    };
    const std::string_view list[] = {"l"};
    const std::string_view field[] = {"f"};
    const std::string_view item[] = {"i"};
    auto done =
        run(postgres::WithTx(&pool(), [&](postgres::Tx& tx) -> asio::awaitable<Result<void>> {
            BatchWriter writer(tx);
            const auto ignore = [](std::string_view, const StoredVersion&) {};
            if (auto r = co_await writer.lockStored<ListKind>(list, ignore); !r) co_return r;
            if (auto r = co_await writer.lockStored<FieldKind>(field, ignore); !r) co_return r;
            if (auto r = co_await writer.lockStored<ItemKind>(item, ignore); !r) co_return r;
            const std::pair<std::string_view, std::int64_t> cascade[] = {{"l", 0}};
            if (auto r = co_await writer.markChildrenOfListsDeleted(cascade); !r) co_return r;
            EXPECT_EQ(otherWrites("INSERT INTO item_values (id, itemid, fieldid, value, updatedat)"
                                  " VALUES ('v', 'i', 'f', 'x', 5)"),
                      "ok");
            EXPECT_EQ(otherWrites("INSERT INTO items (id, listid, createdat, updatedat)"
                                  " VALUES ('i2', 'l', 1, 1)"),
                      "ok");
            co_return Result<void>{};
        }));
    ASSERT_TRUE(done) << done.error().message();
}

}  // namespace
}  // namespace wgk::store
