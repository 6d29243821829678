/*
 * Exercises the entity store's upserts, unconditional writes, cascades, filtered reads and row
 * readers against Postgres and checks the rows they leave behind. A test seeds rows with plain
 * SQL, drives the store either straight on the pool or inside one transaction through inTx(), and
 * then compares what the getters and queries return, or raw column text where a record does not
 * carry the column. Tables of cases usually run against rows that survive from one case to the
 * next, so their order matters. The cascade and filtered-read fixtures build on the first one and
 * add their own data in SetUp(), which the expected strings spell out by id, flag and version.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/entity_store.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

using base::Result;
using postgres::Tx;
using testing::joinIds;

// Tests insert fixed ids such as l1 with plain INSERTs, so they depend on starting without rows
// left by an earlier test; a leftover would fail as a duplicate key.
class EntityStoreTest : public testing::StoreFixture {
protected:
    // Lists l1 and l2, each with one live field, for tests that need parents.
    void seedParents() {
        // Lists go in first because fields and items refer to them through listid. The INSERTs
        // without column names fill the leading columns only, and the rest, such as writtenat,
        // take their defaults.
        sql("INSERT INTO lists VALUES ('l1', 'One', 1, 1, 0), ('l2', 'Two', 1, 1, 0);"
            "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
            "VALUES ('f1', 'F1', 'TEXT', 'l1', 0, 1, 1), ('f2', 'F2', 'TEXT', 'l2', 0, 1, 1);"
            "INSERT INTO items VALUES ('i1', 'l1', 1, 1, 0), ('i2', 'l2', 1, 1, 0)");
    }

    // The callback's error becomes the result and undoes the transaction's work, which the failing
    // cascade test relies on. The call returns only once the callback has finished, so callbacks
    // may capture locals by reference.
    Result<void> inTx(postgres::TxCallback cb) { return run(postgres::WithTx(&pool(), cb)); }
};

TEST_F(EntityStoreTest, ListUpsertIsLastWriteWins) {
    struct Step {
        const char* name;
        std::string listName;
        std::int64_t createdAt;
        std::int64_t updatedAt;
        // The bool inside a successful Result. A write that loses to a newer row is reported as
        // false, not as an error.
        bool wantApplied;
        List wantStored;
    };
    // The steps share row l and build on each other. After the insert at 100, a write at 99 loses,
    // one at 100 ties and still applies, and one at 101 wins. The createdAt arguments 20, 30 and
    // 40 leave no trace: the 10 from the insert stays.
    const Step steps[] = {
        {"new id inserts", "a", 10, 100, true, {"l", "a", {10}, {100}, false}},
        {"older loses", "b", 20, 99, false, {"l", "a", {10}, {100}, false}},
        {"tie applies", "c", 30, 100, true, {"l", "c", {10}, {100}, false}},
        {"tie applies with nothing changed", "c", 10, 100, true, {"l", "c", {10}, {100}, false}},
        {"newer applies, createdat kept", "d", 40, 101, true, {"l", "d", {10}, {101}, false}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The record's own times are not what is stored; the arguments are.
        const List incoming{"l", s.listName, {999}, {999}, false};
        auto applied = run(upsertList(pool(), incoming, s.createdAt, s.updatedAt));
        // A fatal assertion, because the next line dereferences the result and an error holds no
        // value.
        ASSERT_TRUE(applied) << applied.error().message();
        EXPECT_EQ(*applied, s.wantApplied);
        // Read back even after a losing write, to show that the row kept its old name and version.
        auto stored = run(getList(pool(), "l"));
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_EQ(*stored, s.wantStored);
    }
}

TEST_F(EntityStoreTest, FieldAndItemKeepTheirListAndCreationTime) {
    seedParents();
    // The empty strings are, in order, fieldType, fieldOptions and alignment. The first and last
    // have an emptyAs default and come back as TEXT and start; fieldOptions has none and stays
    // empty.
    Field field{"fx", "Name", "", "", "", "l1", 3, {}, {}, false};
    ASSERT_TRUE(run(upsertField(pool(), field, 10, 100)).value());
    auto stored = run(getField(pool(), "fx"));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, (Field{"fx", "Name", "TEXT", "", "start", "l1", 3, {10}, {100}, false}));
    // An empty fieldOptions is stored as text, not NULL.
    EXPECT_EQ(column("SELECT fieldoptions IS NULL FROM fields WHERE id = 'fx'"), "f");

    // Changes every member but the id. The data members and the version follow this write, while
    // listId stays l1 and createdAt stays 10, because both are set by the insert alone.
    field = Field{"fx", "Renamed", "NUMBER", "{}", "end", "l2", 7, {}, {}, false};
    ASSERT_TRUE(run(upsertField(pool(), field, 50, 200)).value());
    stored = run(getField(pool(), "fx"));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored,
              (Field{"fx", "Renamed", "NUMBER", "{}", "end", "l1", 7, {10}, {200}, false}));

    const Item item{"ix", "l1", {}, {}, false};
    ASSERT_TRUE(run(upsertItem(pool(), item, 10, 100)).value());
    // An item has no data members, so a winning write can change only its deletion flag and
    // version. The move to l2 is dropped without the write being refused: it still reports true.
    const Item moved{"ix", "l2", {}, {}, true};
    ASSERT_TRUE(run(upsertItem(pool(), moved, 50, 200)).value());
    auto storedItem = run(getItem(pool(), "ix"));
    ASSERT_TRUE(storedItem) << storedItem.error().message();
    EXPECT_EQ(*storedItem, (Item{"ix", "l1", {10}, {200}, true}));
}

// Deletion is a flag that follows the same version rule as the data, so a deleted row can be
// brought back by a later live write but not by an earlier one.
TEST_F(EntityStoreTest, NewerLiveWriteRevivesDeletedRows) {
    seedParents();
    const List deletedList{"lz", "Z", {}, {}, true};
    ASSERT_TRUE(run(upsertList(pool(), deletedList, 1, 5)).value());
    // Its list is already marked deleted, yet the insert succeeds, since the list's row still
    // exists for the foreign key.
    const Item deletedItem{"iz", "lz", {}, {}, true};
    ASSERT_TRUE(run(upsertItem(pool(), deletedItem, 1, 5)).value());

    const List liveList{"lz", "Z", {}, {}, false};
    // Version 4 is older than the deletion at 5, so the list stays deleted; version 6 below
    // revives it.
    EXPECT_FALSE(run(upsertList(pool(), liveList, 1, 4)).value());
    EXPECT_TRUE(run(getList(pool(), "lz")).value().isDeleted);
    EXPECT_TRUE(run(upsertList(pool(), liveList, 1, 6)).value());
    EXPECT_FALSE(run(getList(pool(), "lz")).value().isDeleted);

    const Item liveItem{"iz", "lz", {}, {}, false};
    // The item carries a version of its own and is compared on that: 6 beats the 5 it was deleted
    // with, and createdAt stays 1.
    EXPECT_TRUE(run(upsertItem(pool(), liveItem, 1, 6)).value());
    EXPECT_EQ(run(getItem(pool(), "iz")).value(), (Item{"iz", "lz", {1}, {6}, false}));
}

TEST_F(EntityStoreTest, ValueUpsertNeverMovesAValueToAnotherItemOrField) {
    seedParents();
    // The second item and field exist and belong to the same list, so a refused move below cannot
    // be put down to a missing parent.
    sql("INSERT INTO items VALUES ('i1b', 'l1', 1, 1, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) "
        "VALUES ('f1b', 'F1b', 'TEXT', 'l1', 1, 1, 1)");
    ASSERT_TRUE(run(upsertValue(pool(), ItemValue{"v", "i1", "f1", "first", {}}, 10)).value());

    struct Case {
        const char* name;
        ItemValue incoming;
        std::int64_t updatedAt;
        bool wantApplied;
        ItemValue wantStored;
    };
    // The first two cases carry version 20 against the stored 10, so only the changed itemId or
    // fieldId can be what refuses them. The rest then run against that same row: 9 loses, 10 ties
    // and applies, 11 wins. A move that slipped through at 20 would also upset these later cases.
    const Case cases[] = {
        {"another item",
         {"v", "i1b", "f1", "moved", {}},
         20,
         false,
         {"v", "i1", "f1", "first", {10}}},
        {"another field",
         {"v", "i1", "f1b", "moved", {}},
         20,
         false,
         {"v", "i1", "f1", "first", {10}}},
        {"older", {"v", "i1", "f1", "old", {}}, 9, false, {"v", "i1", "f1", "first", {10}}},
        {"tie", {"v", "i1", "f1", "tie", {}}, 10, true, {"v", "i1", "f1", "tie", {10}}},
        {"newer", {"v", "i1", "f1", "new", {}}, 11, true, {"v", "i1", "f1", "new", {11}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto applied = run(upsertValue(pool(), c.incoming, c.updatedAt));
        ASSERT_TRUE(applied) << applied.error().message();
        EXPECT_EQ(*applied, c.wantApplied);
        // Reads through item i1, so a value that had moved to i1b would be missing here and fail
        // the size check, which also guards front().
        auto stored = run(queryValues(pool(), std::nullopt, "i1"));
        ASSERT_TRUE(stored) << stored.error().message();
        ASSERT_EQ(stored->size(), 1u);
        EXPECT_EQ(stored->front(), c.wantStored);
    }
}

TEST_F(EntityStoreTest, MissingParentIsAForeignKeyErrorAndADeletedOneIsNot) {
    seedParents();
    // Soft deletion leaves the row in place, so l2 can still be referenced by the item written at
    // the end.
    sql("UPDATE lists SET isdeleted = 1 WHERE id = 'l2'");
    auto field =
        run(upsertField(pool(), Field{"fz", "n", "", "", "", "nope", 0, {}, {}, false}, 1, 1));
    ASSERT_FALSE(field);
    // 23503 is the SQLSTATE for a foreign key violation. The store passes it through, so callers
    // can tell a missing parent from other failures.
    EXPECT_EQ(field.error().sqlstate(), "23503");
    auto item = run(upsertItem(pool(), Item{"iz", "nope", {}, {}, false}, 1, 1));
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().sqlstate(), "23503");
    // A value has two parents. This write has a missing item and an existing field, the next one
    // the reverse, so both keys are tested on their own.
    auto value = run(upsertValue(pool(), ItemValue{"vz", "nope", "f1", "x", {}}, 1));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().sqlstate(), "23503");
    value = run(upsertValue(pool(), ItemValue{"vz", "i1", "nope", "x", {}}, 1));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().sqlstate(), "23503");

    // Uses the id iz again: the failed insert above left no row behind, so this one inserts and
    // reports true.
    EXPECT_TRUE(run(upsertItem(pool(), Item{"iz", "l2", {}, {}, false}, 1, 1)).value());
}

TEST_F(EntityStoreTest, UnconditionalWritesNeverLowerAVersionAndStampTheRow) {
    seedParents();
    using Write = std::function<asio::awaitable<Result<bool>>(Tx&, std::string_view)>;
    struct Case {
        const char* name;
        const char* table;
        Write write;
    };
    // Unlike the upserts, these writes do not lose to a newer row. All of them pass 500 as the
    // time and are run once on a row with a lower version and once on a row with a higher one.
    const Case cases[] = {
        {"list data",
         "lists",
         // A coroutine, so the record outlives the write that reads it.
         [](Tx& tx, std::string_view id) -> asio::awaitable<Result<bool>> {
             const List l{std::string(id), "renamed", {}, {}, false};
             co_return co_await replaceData(tx, l, 500);
         }},
        {"field data",
         "fields",
         [](Tx& tx, std::string_view id) -> asio::awaitable<Result<bool>> {
             Field f;
             f.id = id;
             f.name = "renamed";
             co_return co_await replaceData(tx, f, 500);
         }},
        {"item touch", "items", [](Tx& tx, std::string_view id) { return touchItem(tx, id, 500); }},
        {"list deletion",
         "lists",
         [](Tx& tx, std::string_view id) { return markDeleted(tx, EntityKind::kList, id, 500); }},
        {"field deletion",
         "fields",
         [](Tx& tx, std::string_view id) { return markDeleted(tx, EntityKind::kField, id, 500); }},
        {"item deletion",
         "items",
         [](Tx& tx, std::string_view id) { return markDeleted(tx, EntityKind::kItem, id, 500); }},
    };
    // Cases on the same table share its two rows, so the versions and write stamps are reset at
    // the start of each case. Without that, a deletion case would start from the versions the data
    // case left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held as std::string so that == compares text and + joins it; on a const char* both would
        // act on the pointer.
        const std::string table = c.table;
        const std::string older = table == "lists" ? "l1" : table == "fields" ? "f1" : "i1";
        const std::string newer = table == "lists" ? "l2" : table == "fields" ? "f2" : "i2";
        const auto versionOf = [&](const std::string& id) {
            return column("SELECT updatedat FROM " + table + " WHERE id = '" + id + "'");
        };
        // The newer row was stored by a device whose clock runs far ahead of the server's.
        sql("UPDATE " + table + " SET updatedat = 1, writtenat = 0 WHERE id = '" + older + "';" +
            "UPDATE " + table + " SET updatedat = 9000, writtenat = 0 WHERE id = '" + newer + "'");
        for (const std::string& id : {older, newer}) {
            // Both rows get a transaction of their own, so a failure on one cannot undo the other.
            auto r = inTx([&](Tx& tx) -> asio::awaitable<Result<void>> {
                auto written = co_await c.write(tx, id);
                if (!written) co_return written.error();
                // False means no row was written. It is turned into an error here so that the
                // transaction fails and the assertion below reports it.
                if (!*written) co_return base::Error(base::Errc::kNoRows, "not written");
                co_return Result<void>{};
            });
            ASSERT_TRUE(r) << r.error().message();
        }
        // The stored version 1 is below 500, so the given time is used as it is.
        EXPECT_EQ(versionOf(older), "500");
        // The stored version 9000 is above 500, so the row gets 9000 + 1 instead. Writing 500
        // would lower the version, and keeping 9000 would leave the change without a newer one.
        EXPECT_EQ(versionOf(newer), "9001");
        // Both carry the server's write stamp, so incremental syncs send them.
        EXPECT_EQ(column("SELECT count(*) FROM " + table + " WHERE id IN ('" + older + "', '" +
                         newer + "') AND writtenat > 0"),
                  "2");
    }
}

TEST_F(EntityStoreTest, MissingIdIsNoRows) {
    // A missing id is an error that answers isNoRows(), not an empty record. A soft-deleted row is
    // different: the getters return it with its flag set.
    EXPECT_TRUE(run(getList(pool(), "nope")).error().isNoRows());
    EXPECT_TRUE(run(getField(pool(), "nope")).error().isNoRows());
    EXPECT_TRUE(run(getItem(pool(), "nope")).error().isNoRows());
}

// Two lists: l1 with fields fa (live) and fb (live), items ia (live) and ib (deleted at 3),
// values on both items; l2 with one field, item and value, which no cascade of l1 may touch.
class CascadeTest : public EntityStoreTest {
protected:
    void SetUp() override {
        EntityStoreTest::SetUp();
        // Parents come before the rows that refer to them: lists, then fields and items, then
        // values. The versions differ on purpose, fb at 2 and ib at 3, so an unwanted re-stamp
        // shows up in the expected strings.
        sql("INSERT INTO lists VALUES ('l1', 'One', 1, 1, 0), ('l2', 'Two', 1, 1, 0);"
            "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat, "
            "isdeleted) VALUES ('fa', 'A', 'TEXT', 'l1', 0, 1, 1, 0), "
            "('fb', 'B', 'TEXT', 'l1', 1, 1, 2, 0), ('f2', 'C', 'TEXT', 'l2', 0, 1, 1, 0);"
            "INSERT INTO items VALUES ('ia', 'l1', 1, 1, 0), ('ib', 'l1', 1, 3, 1), "
            "('i2', 'l2', 1, 1, 0);"
            "INSERT INTO item_values VALUES ('va-a', 'ia', 'fa', 'x', 1), "
            "('va-b', 'ia', 'fb', 'y', 1), ('vb-a', 'ib', 'fa', 'z', 1), "
            "('v2', 'i2', 'f2', 'w', 1)");
    }

    // Rows are rendered as id:isdeleted:updatedat and column() joins them with commas, so a
    // changed flag, a changed version, or an added or lost row all break the comparison.
    void expectOtherListUntouched() {
        EXPECT_EQ(column("SELECT id || ':' || isdeleted || ':' || updatedat FROM fields "
                         "WHERE listid = 'l2'"),
                  "f2:0:1");
        EXPECT_EQ(column("SELECT id || ':' || isdeleted || ':' || updatedat FROM items "
                         "WHERE listid = 'l2'"),
                  "i2:0:1");
        EXPECT_EQ(column("SELECT id FROM item_values WHERE itemid = 'i2'"), "v2");
    }

    // Marks fieldId deleted at t and cascades, as the field routes do.
    Result<bool> deleteField(std::string fieldId, std::int64_t t) {
        // Carries the cascade's answer out of the callback, whose own result has no value. It is
        // set only after the cascade succeeded.
        std::optional<bool> itemsDeleted;
        auto r = inTx([&](Tx& tx) -> asio::awaitable<Result<void>> {
            postgres::Params params;
            // Parameters are numbered in the order they are added: t is $1 and fieldId is $2.
            params.add(t).add(fieldId);
            auto marked = co_await tx.exec(
                "UPDATE fields SET isdeleted = 1, updatedat = $1 WHERE id = $2", params);
            if (!marked) co_return marked.error();
            // The cascade is given the list but not the field, so the field must already be marked
            // in this transaction. Otherwise it would still count as live and the items would be
            // kept. The list is fixed, so the helper suits only fields of l1.
            auto cascaded = co_await cascadeDeleteField(tx, "l1", t);
            if (!cascaded) co_return cascaded.error();
            itemsDeleted = *cascaded;
            co_return Result<void>{};
        });
        if (!r) return r.error();
        // Set whenever r holds no error, because the callback fills it just before returning
        // success.
        return *itemsDeleted;
    }
};

TEST_F(CascadeTest, FieldWithAnotherLiveFieldLeftKeepsItemsAndValues) {
    auto r = deleteField("fa", 100);
    ASSERT_TRUE(r) << r.error().message();
    // False because fb is still live, so the items keep their flags and versions: ia stays 0:1 and
    // ib keeps its earlier deletion at 3.
    EXPECT_FALSE(*r);
    EXPECT_EQ(column("SELECT id FROM item_values ORDER BY id"), "v2,va-a,va-b,vb-a");
    EXPECT_EQ(column("SELECT id || ':' || isdeleted || ':' || updatedat FROM items "
                     "WHERE listid = 'l1' ORDER BY id"),
              "ia:0:1,ib:1:3");
    expectOtherListUntouched();
}

TEST_F(CascadeTest, LastLiveFieldTakesEveryItemOfTheList) {
    // Removing fb at 50 leaves fa live, so no item is deleted yet. Removing fa at 100 then leaves
    // no live field, and the items take version 100, not 50.
    ASSERT_FALSE(deleteField("fb", 50).value());
    auto r = deleteField("fa", 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    // The item deleted earlier is re-stamped too.
    EXPECT_EQ(column("SELECT id || ':' || isdeleted || ':' || updatedat FROM items "
                     "WHERE listid = 'l1' ORDER BY id"),
              "ia:1:100,ib:1:100");
    // Values stay, hidden with their items, so that a revival brings them back.
    EXPECT_EQ(column("SELECT id FROM item_values ORDER BY id"), "v2,va-a,va-b,vb-a");
    expectOtherListUntouched();
}

TEST_F(CascadeTest, ListCascadeRestampsWhatItChangesAndKeepsValues) {
    // Already deleted before the list is, at version 5. The cascade still raises it to 200, unlike
    // ib below, whose version is above the list's.
    sql("UPDATE fields SET isdeleted = 1, updatedat = 5 WHERE id = 'fb'");
    // Deleted after the list: its version never goes down and the cascade leaves it alone.
    sql("UPDATE items SET updatedat = 300 WHERE id = 'ib';"
        "UPDATE fields SET writtenat = 0; UPDATE items SET writtenat = 0;"
        "UPDATE item_values SET writtenat = 0");
    // The list is marked and its children cascaded in one transaction with the same time, so the
    // list, its fields and ia all end at version 200.
    auto r = inTx([](Tx& tx) -> asio::awaitable<Result<void>> {
        const List deleted{"l1", "One", {}, {}, true};
        auto marked = co_await upsertList(tx, deleted, 1, 200);
        if (!marked) co_return marked.error();
        co_return co_await cascadeDeleteList(tx, "l1", 200);
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(column("SELECT id || ':' || isdeleted || ':' || updatedat FROM lists ORDER BY id"),
              "l1:1:200,l2:0:1");
    EXPECT_EQ(column("SELECT id || ':' || isdeleted || ':' || updatedat FROM fields "
                     "WHERE listid = 'l1' ORDER BY id"),
              "fa:1:200,fb:1:200");
    EXPECT_EQ(column("SELECT id || ':' || isdeleted || ':' || updatedat FROM items "
                     "WHERE listid = 'l1' ORDER BY id"),
              "ia:1:200,ib:1:300");
    // Rows the cascade changed carry the server's write stamp, so incremental syncs send them.
    EXPECT_EQ(column("SELECT id FROM fields WHERE writtenat > 0 ORDER BY id"), "fa,fb");
    // ib is absent because its version 300 was already past 200, so the cascade did not write it
    // and its stamp stays 0.
    EXPECT_EQ(column("SELECT id FROM items WHERE writtenat > 0 ORDER BY id"), "ia");
    // An empty string stands for no rows: values are not written by a list cascade, so their
    // stamps stay 0.
    EXPECT_EQ(column("SELECT id FROM item_values WHERE writtenat > 0"), "");
    EXPECT_EQ(column("SELECT id FROM item_values ORDER BY id"), "v2,va-a,va-b,vb-a");
    expectOtherListUntouched();
}

TEST_F(CascadeTest, FailingCascadeRollsTheCallersWorkBack) {
    // A trigger makes the item update fail after the fields were already re-stamped.
    sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'refused'; END$$;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON items "
        "FOR EACH STATEMENT EXECUTE FUNCTION refuse()");
    // Calls the cascade without marking the list first, so whatever is left behind afterwards can
    // come only from the cascade itself.
    auto r = inTx([](Tx& tx) -> asio::awaitable<Result<void>> {
        co_return co_await cascadeDeleteList(tx, "l1", 200);
    });
    // Dropped before the assertions, since a failing ASSERT leaves the test at once and the
    // trigger would go on refusing item updates.
    sql("DROP TRIGGER refuse_update ON items; DROP FUNCTION refuse()");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
    // The fields had been given version 200 before the item update failed, so finding none at 200
    // shows that the rollback covered them too.
    EXPECT_EQ(column("SELECT count(*) FROM fields WHERE updatedat = 200"), "0");
    // The one deleted item is ib, which the fixture inserts that way.
    EXPECT_EQ(column("SELECT count(*) FROM items WHERE isdeleted = 1"), "1");
}

// A fixed data set for the filtered reads, inserted with plain SQL.
class FilteredReadTest : public EntityStoreTest {
protected:
    void SetUp() override {
        EntityStoreTest::SetUp();
        // Rows are inserted out of order, and several share a version or an order number, so the
        // expected sequences can come only from the query's sort and its tie-break on id.
        sql("INSERT INTO lists VALUES ('L2', 'b', 1, 5, 0), ('L1', 'a', 1, 5, 0), "
            "('L3', 'c', 1, 7, 1);"
            "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat, "
            "isdeleted) VALUES ('d', 'd', 'T', 'L1', 1, 1, 20, 0), "
            "('a', 'a', 'T', 'L1', 1, 1, 10, 0), ('b', 'b', 'T', 'L1', 0, 1, 20, 1), "
            "('c', 'c', 'T', 'L2', 0, 1, 30, 0);"
            "INSERT INTO items VALUES ('i4', 'L1', 1, 20, 0), ('i1', 'L1', 1, 10, 0), "
            "('i2', 'L1', 1, 20, 1), ('i3', 'L2', 1, 20, 0);"
            "INSERT INTO item_values VALUES ('v1', 'i1', 'a', 'x', 5), "
            "('v2', 'i1', 'a', 'y', 3), ('v3', 'i3', 'c', 'z', 5), ('v0', 'i1', 'd', NULL, 5), "
            // Hidden with the deleted item and the deleted field they belong to.
            "('v8', 'i2', 'a', 'x', 5), ('v9', 'i1', 'b', 'x', 5)");
    }
};

TEST_F(FilteredReadTest, ListsNewestFirstWithInclusiveSince) {
    struct Case {
        bool includeDeleted;
        std::optional<std::int64_t> since;
        std::string want;
    };
    // Sorted by version, newest first, then by id: L3 has 7, and L1 and L2 tie at 5. A since of 5
    // still includes both, while 6 leaves L3 alone. The last case is empty because L3, the only
    // list at 7, is deleted.
    const Case cases[] = {
        {false, std::nullopt, "L1,L2"},
        {true, std::nullopt, "L3,L1,L2"},
        {true, 5, "L3,L1,L2"},
        {true, 6, "L3"},
        {false, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.includeDeleted << " since "
                                          << (c.since ? std::to_string(*c.since) : "none"));
        auto got = run(queryLists(pool(), c.includeDeleted, c.since));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(joinIds(*got), c.want);
    }
}

TEST_F(FilteredReadTest, FieldsAndItemsComposeEveryFilter) {
    struct Case {
        bool includeDeleted;
        std::optional<std::int64_t> since;
        // An empty listId means no filter on the list; an id that no list has matches nothing.
        std::string listId;
        std::string wantFields;
        std::string wantItems;
    };
    // Fields sort by order and then id, so b and c at 0 come before a and d at 1. Items sort
    // newest first and then by id, so i2, i3 and i4 at 20 come before i1 at 10. A since of 20
    // drops field a and item i1, both at 10, and keeps the rows at exactly 20.
    const Case cases[] = {
        {false, std::nullopt, "", "c,a,d", "i3,i4,i1"},
        {true, std::nullopt, "", "b,c,a,d", "i2,i3,i4,i1"},
        {false, 20, "", "c,d", "i3,i4"},
        {false, std::nullopt, "L1", "a,d", "i4,i1"},  // list is $1
        {true, 20, "L1", "b,d", "i2,i4"},             // list is $2
        {false, 10, "L1", "a,d", "i4,i1"},
        {true, std::nullopt, "L2", "c", "i3"},
        {false, 31, "", "", ""},
        {true, 1, "nope", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.includeDeleted << " since "
                     << (c.since ? std::to_string(*c.since) : "none") << " list " << c.listId);
        auto fields = run(queryFields(pool(), c.includeDeleted, c.since, c.listId));
        ASSERT_TRUE(fields) << fields.error().message();
        EXPECT_EQ(joinIds(*fields), c.wantFields);
        auto items = run(queryItems(pool(), c.includeDeleted, c.since, c.listId));
        ASSERT_TRUE(items) << items.error().message();
        EXPECT_EQ(joinIds(*items), c.wantItems);
    }
}

TEST_F(FilteredReadTest, ValuesOldestFirstAndNullReadsEmpty) {
    struct Case {
        std::optional<std::int64_t> since;
        std::string itemId;
        std::string want;
    };
    // Values sort oldest first: v2 has 3, then v0, v1 and v3 tie at 5 and follow by id. v8 and v9
    // would match several of these filters but are absent, because the item of one and the field
    // of the other are deleted.
    const Case cases[] = {
        {std::nullopt, "", "v2,v0,v1,v3"},
        {5, "", "v0,v1,v3"},
        {std::nullopt, "i1", "v2,v0,v1"},
        {5, "i1", "v0,v1"},
        {6, "i1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto got = run(queryValues(pool(), c.since, c.itemId));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(joinIds(*got), c.want);
    }
    auto all = run(queryValues(pool(), std::nullopt, "i1"));
    ASSERT_TRUE(all);
    // Index 1 is v0, which comes after v2. Its stored NULL is read as an empty string.
    EXPECT_EQ((*all)[1], (ItemValue{"v0", "i1", "d", "", {5}}));
}

TEST_F(FilteredReadTest, RowDefaultsAndDeletedFlags) {
    // A flag of 2 checks that a nonzero value counts as deleted, both when a record is read and
    // when the query filters. L1 therefore drops out of the live lists, and L3 was deleted from
    // the start, which leaves L2.
    sql("UPDATE fields SET fieldoptions = NULL WHERE id = 'a';"
        "UPDATE fields SET fieldoptions = 'opts' WHERE id = 'c';"
        "UPDATE lists SET isdeleted = 2 WHERE id = 'L1'");
    auto a = run(getField(pool(), "a"));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->fieldOptions, "");
    EXPECT_EQ(run(getField(pool(), "c")).value().fieldOptions, "opts");
    EXPECT_TRUE(run(getList(pool(), "L1")).value().isDeleted);
    auto live = run(queryLists(pool(), false, std::nullopt));
    ASSERT_TRUE(live);
    EXPECT_EQ(joinIds(*live), "L2");
}

TEST_F(EntityStoreTest, RowReadersRefuseNullsAndMissingColumns) {
    struct Case {
        const char* name;
        std::string_view sql;
        bool ok;
    };
    // Columns are read by position: id, name, createdat, updatedat, isdeleted. The casts give the
    // literals the bigint type of the time columns. A row with a NULL, a missing column or the
    // wrong type is refused as a whole, not filled with defaults.
    const Case cases[] = {
        {"complete", "SELECT 'l', 'n', 1::bigint, 2::bigint, 3", true},
        {"NULL name", "SELECT 'l', NULL, 1::bigint, 2::bigint, 0", false},
        {"NULL flag", "SELECT 'l', 'n', 1::bigint, 2::bigint, NULL", false},
        {"column missing", "SELECT 'l', 'n', 1::bigint, 2::bigint", false},
        {"text in a time column", "SELECT 'l', 'n', 'soon', 2::bigint, 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = query(c.sql);
        // Checked before row(0) is used, since a query without rows would have no first row to
        // read.
        ASSERT_EQ(rows.size(), 1);
        auto list = scanList(rows.row(0));
        EXPECT_EQ(list.has_value(), c.ok) << (list ? "" : list.error().message());
        if (list) {
            // The flag column held 3, which reads as true just as 1 would.
            EXPECT_EQ(*list, (List{"l", "n", {1}, {2}, true}));
        }
    }
    // The default for a NULL belongs to the store's SELECT, through the member's nullAs, and not
    // to the row reader. A raw NULL is therefore refused here, although queryValues() returns the
    // NULL in v0 as an empty string.
    auto value = query("SELECT 'v', 'i', 'f', NULL, 1::bigint");
    EXPECT_FALSE(scanItemValue(value.row(0)));
    // The same holds for fieldoptions: getField() gives an empty string for a stored NULL, but the
    // reader alone refuses it.
    auto field = query("SELECT 'f', 'n', 'T', NULL, 'start', 'l', 0, 1::bigint, 2::bigint, 0");
    EXPECT_FALSE(scanField(field.row(0)));
    // The complete row is the counterpart to the refusals above; its flag of 0 reads as false.
    auto item = query("SELECT 'i', 'l', 1::bigint, 2::bigint, 0");
    EXPECT_EQ(scanItem(item.row(0)).value(), (Item{"i", "l", {1}, {2}, false}));
}

}  // namespace
}  // namespace wgk::store
