#include "store/entity_store.hpp"

#include <string>
#include <utility>

namespace wgk::store {
namespace {

using postgres::Params;
using postgres::Row;
using postgres::Rows;

constexpr std::string_view kListColumns =
    "SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists";
constexpr std::string_view kFieldColumns =
    "SELECT id, name, fieldtype, COALESCE(fieldoptions, ''), COALESCE(alignment, 'start'), "
    "listid, \"order\", createdat, updatedat, COALESCE(isdeleted, 0) FROM fields";
constexpr std::string_view kItemColumns =
    "SELECT id, listid, createdat, updatedat, COALESCE(isdeleted, 0) FROM items";
constexpr std::string_view kValueColumns =
    "SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values";

constexpr std::string_view kGetList =
    "SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists WHERE id = $1";
constexpr std::string_view kGetField =
    "SELECT id, name, fieldtype, COALESCE(fieldoptions, ''), COALESCE(alignment, 'start'), "
    "listid, \"order\", createdat, updatedat, COALESCE(isdeleted, 0) FROM fields WHERE id = $1";
constexpr std::string_view kGetItem =
    "SELECT id, listid, createdat, updatedat, COALESCE(isdeleted, 0) FROM items WHERE id = $1";

constexpr std::string_view kListOrder = " ORDER BY updatedat DESC, id";
constexpr std::string_view kFieldOrder = " ORDER BY \"order\" ASC, id";
constexpr std::string_view kItemOrder = " ORDER BY updatedat DESC, id";
constexpr std::string_view kValueOrder = " ORDER BY updatedat ASC, id";

constexpr std::string_view kUpsertList =
    "INSERT INTO lists (id, name, createdat, updatedat, isdeleted)\n"
    "VALUES ($1, $2, $3, $4, $5)\n"
    "ON CONFLICT (id) DO UPDATE\n"
    "SET name = EXCLUDED.name, updatedat = EXCLUDED.updatedat, isdeleted = EXCLUDED.isdeleted\n"
    "WHERE EXCLUDED.updatedat >= lists.updatedat";

constexpr std::string_view kUpsertField =
    "INSERT INTO fields\n"
    "(id, name, fieldtype, fieldoptions, alignment, listid, \"order\", createdat, updatedat, "
    "isdeleted)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)\n"
    "ON CONFLICT (id) DO UPDATE\n"
    "SET name = EXCLUDED.name,\n"
    "fieldtype = EXCLUDED.fieldtype,\n"
    "fieldoptions = EXCLUDED.fieldoptions,\n"
    "alignment = EXCLUDED.alignment,\n"
    "\"order\" = EXCLUDED.\"order\",\n"
    "updatedat = EXCLUDED.updatedat,\n"
    "isdeleted = EXCLUDED.isdeleted\n"
    "WHERE EXCLUDED.updatedat >= fields.updatedat";

constexpr std::string_view kUpsertItem =
    "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\n"
    "VALUES ($1, $2, $3, $4, $5)\n"
    "ON CONFLICT (id) DO UPDATE\n"
    "SET updatedat = EXCLUDED.updatedat, isdeleted = EXCLUDED.isdeleted\n"
    "WHERE EXCLUDED.updatedat >= items.updatedat";

// The id check keeps a client from moving another item's or field's value under its own.
constexpr std::string_view kUpsertValue =
    "INSERT INTO item_values (id, itemid, fieldid, value, updatedat)\n"
    "VALUES ($1, $2, $3, $4, $5)\n"
    "ON CONFLICT (id) DO UPDATE\n"
    "SET value = EXCLUDED.value, updatedat = EXCLUDED.updatedat\n"
    "WHERE EXCLUDED.updatedat >= item_values.updatedat\n"
    "AND item_values.itemid = EXCLUDED.itemid\n"
    "AND item_values.fieldid = EXCLUDED.fieldid";

constexpr std::string_view kDeleteListFields =
    "UPDATE fields SET isdeleted = 1, updatedat = $1 WHERE listid = $2";
constexpr std::string_view kDeleteListItems =
    "UPDATE items SET isdeleted = 1, updatedat = $1 WHERE listid = $2";
constexpr std::string_view kDeleteListValues =
    "DELETE FROM item_values WHERE itemid IN (SELECT id FROM items WHERE listid = $1)";
constexpr std::string_view kDeleteFieldValues = "DELETE FROM item_values WHERE fieldid = $1";
constexpr std::string_view kCountLiveFields =
    "SELECT count(*) FROM fields WHERE listid = $1 AND isdeleted = 0";

// The statement of a filtered read: conditions in the order deletion flag, time, owner, each
// value a numbered parameter appended to params.
std::string composeRead(std::string_view base,
                        std::string_view order,
                        bool includeDeleted,
                        std::optional<std::int64_t> since,
                        std::string_view ownerColumn,
                        std::string_view owner,
                        Params& params) {
    std::string where;
    auto addCondition = [&where](std::string_view cond) {
        where += where.empty() ? " WHERE " : " AND ";
        where += cond;
    };
    if (!includeDeleted) addCondition("isdeleted = 0");
    if (since) {
        params.add(*since);
        addCondition("updatedat >= $" + std::to_string(params.size()));
    }
    if (!owner.empty()) {
        params.add(owner);
        addCondition(std::string(ownerColumn) + " = $" + std::to_string(params.size()));
    }
    std::string sql(base);
    sql += where;
    sql += order;
    return sql;
}

template <class T>
using Scanner = base::Result<T> (*)(const Row&);

// Every row or the first error; never a partial list.
template <class T>
asio::awaitable<base::Result<std::vector<T>>> queryAll(postgres::Executor ex,
                                                       std::string sql,
                                                       Params params,
                                                       Scanner<T> scan) {
    auto rows = co_await ex.exec(sql, params);
    if (!rows) co_return rows.error();
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
        auto rec = scan(rows->row(i));
        if (!rec) co_return rec.error();
        out.push_back(std::move(*rec));
    }
    co_return out;
}

template <class T>
asio::awaitable<base::Result<T>> queryOne(postgres::Executor ex,
                                          std::string_view sql,
                                          std::string_view id,
                                          Scanner<T> scan) {
    Params params;
    params.add(id);
    auto rows = co_await ex.queryRow(sql, params);
    if (!rows) co_return rows.error();
    co_return scan(rows->row(0));
}

asio::awaitable<base::Result<bool>> execApplied(postgres::Executor ex,
                                                std::string_view sql,
                                                Params params) {
    auto rows = co_await ex.exec(sql, params);
    if (!rows) co_return rows.error();
    co_return rows->affected() > 0;
}

int flagValue(bool isDeleted) {
    return isDeleted ? 1 : 0;
}

}  // namespace

asio::awaitable<base::Result<List>> getList(postgres::Executor ex, std::string_view id) {
    co_return co_await queryOne<List>(ex, kGetList, id, &scanList);
}

asio::awaitable<base::Result<Field>> getField(postgres::Executor ex, std::string_view id) {
    co_return co_await queryOne<Field>(ex, kGetField, id, &scanField);
}

asio::awaitable<base::Result<Item>> getItem(postgres::Executor ex, std::string_view id) {
    co_return co_await queryOne<Item>(ex, kGetItem, id, &scanItem);
}

asio::awaitable<base::Result<std::vector<List>>> queryLists(postgres::Executor ex,
                                                            bool includeDeleted,
                                                            std::optional<std::int64_t> since) {
    Params params;
    std::string sql = composeRead(kListColumns, kListOrder, includeDeleted, since, "", "", params);
    co_return co_await queryAll<List>(ex, std::move(sql), std::move(params), &scanList);
}

asio::awaitable<base::Result<std::vector<Field>>> queryFields(postgres::Executor ex,
                                                              bool includeDeleted,
                                                              std::optional<std::int64_t> since,
                                                              std::string_view listId) {
    Params params;
    std::string sql =
        composeRead(kFieldColumns, kFieldOrder, includeDeleted, since, "listid", listId, params);
    co_return co_await queryAll<Field>(ex, std::move(sql), std::move(params), &scanField);
}

asio::awaitable<base::Result<std::vector<Item>>> queryItems(postgres::Executor ex,
                                                            bool includeDeleted,
                                                            std::optional<std::int64_t> since,
                                                            std::string_view listId) {
    Params params;
    std::string sql =
        composeRead(kItemColumns, kItemOrder, includeDeleted, since, "listid", listId, params);
    co_return co_await queryAll<Item>(ex, std::move(sql), std::move(params), &scanItem);
}

asio::awaitable<base::Result<std::vector<ItemValue>>> queryValues(postgres::Executor ex,
                                                                  std::optional<std::int64_t> since,
                                                                  std::string_view itemId) {
    Params params;
    // Values have no deletion flag, so there is nothing to filter out.
    std::string sql =
        composeRead(kValueColumns, kValueOrder, true, since, "itemid", itemId, params);
    co_return co_await queryAll<ItemValue>(ex, std::move(sql), std::move(params), &scanItemValue);
}

asio::awaitable<base::Result<bool>> upsertList(postgres::Executor ex,
                                               const List& list,
                                               std::int64_t createdAt,
                                               std::int64_t updatedAt) {
    Params params;
    params.add(list.id).add(list.name).add(createdAt).add(updatedAt).add(flagValue(list.isDeleted));
    co_return co_await execApplied(ex, kUpsertList, std::move(params));
}

asio::awaitable<base::Result<bool>> upsertField(postgres::Executor ex,
                                                const Field& field,
                                                std::int64_t createdAt,
                                                std::int64_t updatedAt) {
    Params params;
    params.add(field.id)
        .add(field.name)
        .add(field.fieldType.empty() ? std::string_view("TEXT") : std::string_view(field.fieldType))
        .add(field.fieldOptions)
        .add(field.alignment.empty() ? std::string_view("start")
                                     : std::string_view(field.alignment))
        .add(field.listId)
        .add(field.order)
        .add(createdAt)
        .add(updatedAt)
        .add(flagValue(field.isDeleted));
    co_return co_await execApplied(ex, kUpsertField, std::move(params));
}

asio::awaitable<base::Result<bool>> upsertItem(postgres::Executor ex,
                                               const Item& item,
                                               std::int64_t createdAt,
                                               std::int64_t updatedAt) {
    Params params;
    params.add(item.id)
        .add(item.listId)
        .add(createdAt)
        .add(updatedAt)
        .add(flagValue(item.isDeleted));
    co_return co_await execApplied(ex, kUpsertItem, std::move(params));
}

asio::awaitable<base::Result<bool>> upsertValue(postgres::Executor ex,
                                                const ItemValue& value,
                                                std::int64_t updatedAt) {
    Params params;
    params.add(value.id).add(value.itemId).add(value.fieldId).add(value.value).add(updatedAt);
    co_return co_await execApplied(ex, kUpsertValue, std::move(params));
}

asio::awaitable<base::Result<void>> cascadeDeleteList(postgres::Tx& tx,
                                                      std::string_view listId,
                                                      std::int64_t updatedAt) {
    Params stamp;
    stamp.add(updatedAt).add(listId);
    Params owner;
    owner.add(listId);
    if (auto r = co_await tx.exec(kDeleteListFields, stamp); !r) co_return r.error();
    if (auto r = co_await tx.exec(kDeleteListItems, stamp); !r) co_return r.error();
    if (auto r = co_await tx.exec(kDeleteListValues, owner); !r) co_return r.error();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<bool>> cascadeDeleteField(postgres::Tx& tx,
                                                       std::string_view fieldId,
                                                       std::string_view listId,
                                                       std::int64_t updatedAt) {
    Params field;
    field.add(fieldId);
    if (auto r = co_await tx.exec(kDeleteFieldValues, field); !r) co_return r.error();

    Params owner;
    owner.add(listId);
    auto counted = co_await tx.queryRow(kCountLiveFields, owner);
    if (!counted) co_return counted.error();
    auto remaining = counted->int64(0, 0);
    if (!remaining) co_return remaining.error();
    if (*remaining > 0) co_return false;

    // The list has no live column left, so its rows carry nothing and go with the field.
    Params stamp;
    stamp.add(updatedAt).add(listId);
    if (auto r = co_await tx.exec(kDeleteListItems, stamp); !r) co_return r.error();
    if (auto r = co_await tx.exec(kDeleteListValues, owner); !r) co_return r.error();
    co_return true;
}

}  // namespace wgk::store
