/*
 * Reads and writes lists, fields, items and item values, taking most of its SQL from the per-kind
 * statements that sqlOf composes and adding filters, cursors and a notification where needed.
 * Templates over the record type do the work, and the public functions fix the type and its scan
 * function. An operation either runs at once on an Executor or Tx, or is split into a Statement
 * for the caller to send with others and a ...FromRows function that decodes the reply. Parameters
 * are positional, so the order in which values are added must match the numbering in the composed
 * text. Writes report whether a row was affected, so a write that loses to a newer version is a
 * false result and not an error.
 */
#include "store/entity_store.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/batch_writer.hpp"
#include "store/detail/array_text.hpp"
#include "store/detail/kind_sql.hpp"
#include "store/notifications.hpp"

namespace wgk::store {
namespace {

using postgres::Params;
using postgres::Row;
using postgres::Rows;

// Sent by fieldListIdStatement and decoded by listIdFromRows, which reads column 0. It has no
// deletion condition, so a deleted field still leads to its list.
constexpr std::string_view kFieldListId = "SELECT listid FROM fields WHERE id = $1";
// GREATEST keeps the version rising whatever time is passed: with updatedat at 500, a touch at 300
// stores 501 and a touch at 800 stores 800.
constexpr std::string_view kTouchItem =
    "UPDATE items SET updatedat = GREATEST($1, updatedat + 1), writtenat = DEFAULT WHERE id = $2";

// The statement of a filtered read: conditions in the order deletion flag, time, owner, each
// value a numbered parameter appended to params.
std::string composeRead(std::string_view base,
                        std::string_view order,
                        std::string_view liveCondition,
                        std::optional<std::int64_t> since,
                        std::string_view ownerColumn,
                        std::string_view owner,
                        Params& params) {
    // With a live condition of "isdeleted = 0", a since and a list id, this becomes " WHERE
    // isdeleted = 0 AND updatedat >= $1 AND listid = $2". Without since, the list id is $1. With
    // no filter at all it stays empty and no WHERE is written.
    std::string where;
    auto addCondition = [&where](std::string_view cond) {
        where += where.empty() ? " WHERE " : " AND ";
        where += cond;
    };
    if (!liveCondition.empty()) addCondition(liveCondition);
    if (since) {
        // The value is added before its number is taken, so params.size() is the number of the
        // parameter just added. Swapping the two steps would make every condition refer to the one
        // before.
        params.add(*since);
        addCondition("updatedat >= $" + std::to_string(params.size()));
    }
    // An empty owner means no owner filter, not a match on an empty column, so the read then
    // covers the rows of every owner.
    if (!owner.empty()) {
        params.add(owner);
        addCondition(std::string(ownerColumn) + " = $" + std::to_string(params.size()));
    }
    std::string sql(base);
    sql += where;
    sql += order;
    return sql;
}

// Decodes one row and may fail. The caller passes it beside the SQL, and its column order has to
// agree with that SQL's select list.
template <class T>
using Scanner = base::Result<T> (*)(const Row&);

// Every row or the first error; never a partial list.
template <class T>
base::Result<std::vector<T>> scanAll(const Rows& rows, Scanner<T> scan) {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        auto rec = scan(rows.row(i));
        if (!rec) return rec.error();
        out.push_back(std::move(*rec));
    }
    return out;
}

// A statement that reads by one id, for a caller that sends it with others.
postgres::Statement byId(std::string_view sql, std::string_view id) {
    postgres::Statement s{sql, Params{}};
    s.params.add(id);
    return s;
}

// The first row of a read sent that way, as queryRow gives it: Errc::kNoRows when there is none.
base::Result<Row> firstRow(const base::Result<Rows>& rows) {
    // A failed read keeps its own error, and only a read that succeeded without rows becomes
    // kNoRows, so callers can tell a missing record from a database failure.
    if (!rows) return rows.error();
    if (rows->empty()) return base::Error(base::Errc::kNoRows, "no rows in result set");
    return rows->row(0);
}

// The SQL and parameters are taken by value so that they live in the coroutine's frame. A
// reference to a caller's temporary could dangle once the coroutine suspends in exec.
template <class T>
asio::awaitable<base::Result<std::vector<T>>> queryAll(postgres::Executor ex,
                                                       std::string sql,
                                                       Params params,
                                                       Scanner<T> scan) {
    auto rows = co_await ex.exec(sql, params);
    if (!rows) co_return rows.error();
    co_return scanAll(*rows, scan);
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
    // Row 0 exists here, because queryRow reports an empty result as an error that has already
    // been returned.
    co_return scan(rows->row(0));
}

// The result is whether any row was affected. An upsert over a stored version of 900 with an
// incoming 800 fails the statement's version guard, affects no row and gives false; an incoming
// 900 passes, as the guard is >=.
asio::awaitable<base::Result<bool>> execApplied(postgres::Executor ex,
                                                std::string_view sql,
                                                Params params) {
    auto rows = co_await ex.exec(sql, params);
    if (!rows) co_return rows.error();
    co_return rows->affected() > 0;
}

// One record's columns in table order, with the times given in place of its own.
template <class R>
Params rowParams(const R& record, std::int64_t createdAt, std::int64_t updatedAt) {
    // Each member must add exactly one parameter, in the order forEachMember visits them, because
    // the insert and upsert number their placeholders by position in the member table. A member
    // that added none would shift all those after it.
    Params params;
    forEachMember(record, [&](const MemberInfo& m, const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
            // Flags are stored as integers, which is also why the live conditions compare
            // isdeleted with 0.
            params.add(v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, json::Timestamp>) {
            // The record's own timestamp is ignored. The created role takes createdAt, and any
            // other time member takes updatedAt.
            params.add(m.role == Role::kCreated ? createdAt : updatedAt);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
            params.add(v);
        } else {
            params.add(storedText(m, v));
        }
    });
    return params;
}

template <class R>
asio::awaitable<base::Result<bool>> upsert(postgres::Executor ex,
                                           const R& record,
                                           std::int64_t createdAt,
                                           std::int64_t updatedAt) {
    co_return co_await execApplied(
        ex, detail::sqlOf<KindOf<R>>().upsert, rowParams(record, createdAt, updatedAt));
}

// Composes the filtered read of one kind and fills params with the values that its text refers to.
// With includeDeleted the live condition stays empty, so composeRead leaves it out. Values are
// tested through their item and field, the other kinds by their own flag.
template <class R>
std::string readOf(bool includeDeleted,
                   std::optional<std::int64_t> since,
                   std::string_view ownerColumn,
                   std::string_view owner,
                   Params& params) {
    using K = KindOf<R>;
    // Values stay beside a deleted item or field, so that a revival brings them back, and are
    // hidden with it.
    constexpr std::string_view kLiveValue =
        "EXISTS (SELECT 1 FROM items i WHERE i.id = item_values.itemid AND i.isdeleted = 0) "
        "AND EXISTS (SELECT 1 FROM fields f WHERE f.id = item_values.fieldid AND "
        "f.isdeleted = 0)";
    std::string_view live;
    if (!includeDeleted) live = std::is_same_v<R, ItemValue> ? kLiveValue : "isdeleted = 0";
    return composeRead(detail::sqlOf<K>().select,
                       " ORDER BY " + std::string(K::kReadOrder),
                       live,
                       since,
                       ownerColumn,
                       owner,
                       params);
}

// The rows readOf selects, scanned.
template <class R>
asio::awaitable<base::Result<std::vector<R>>> queryRead(postgres::Executor ex,
                                                        bool includeDeleted,
                                                        std::optional<std::int64_t> since,
                                                        std::string_view ownerColumn,
                                                        std::string_view owner,
                                                        Scanner<R> scan) {
    Params params;
    // This must be a statement of its own before the call below: readOf fills params by reference,
    // and within one argument list the move of params could happen first.
    std::string sql = readOf<R>(includeDeleted, since, ownerColumn, owner, params);
    co_return co_await queryAll<R>(ex, std::move(sql), std::move(params), scan);
}

// The unfiltered read of live rows; it takes no parameters, so its text is built once.
template <class R>
std::string_view liveReadSql() {
    // One string per record type, built on first use. It is static, so the returned view stays
    // valid after the call.
    static const std::string sql = [] {
        Params none;
        return readOf<R>(false, std::nullopt, "", "", none);
    }();
    return sql;
}

}  // namespace

// The order matters: livePiecedReadStatements copies the first three and reads the values, which
// come last, through a cursor instead.
std::array<postgres::Statement, 4> liveReadStatements() {
    return {postgres::Statement{liveReadSql<List>(), Params{}},
            postgres::Statement{liveReadSql<Field>(), Params{}},
            postgres::Statement{liveReadSql<Item>(), Params{}},
            postgres::Statement{liveReadSql<ItemValue>(), Params{}}};
}

// The same four reads from one snapshot, with the values cut into pieces. Results come back by
// position: 0 is BEGIN, 1 to 3 are lists, fields and items, 4 and 5 set up the cursor, the value
// pieces start at 6, and COMMIT is last. Adding or moving a statement shifts these positions for
// whoever reads the results.
std::span<const postgres::Statement> livePiecedReadStatements() {
    static const std::string declare =
        "DECLARE live_values NO SCROLL CURSOR FOR " + std::string(liveReadSql<ItemValue>());
    static const std::string fetch =
        "FETCH FORWARD " + std::to_string(LivePieces::kValueRows) + " FROM live_values";
    static const std::vector<postgres::Statement> statements = [] {
        std::vector<postgres::Statement> s;
        // Read-only: a repeatable read never fails for another transaction's writes.
        s.push_back({"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}});
        const auto reads = liveReadStatements();
        s.insert(s.end(), reads.begin(), reads.begin() + 3);  // all but the values
        // The cursor is read to its end: planned for a few first rows, the read sorts less
        // but joins row by row, which costs more in all.
        s.push_back({"SET LOCAL cursor_tuple_fraction = 1", {}});
        s.push_back({declare, {}});
        // One fetch fewer than there are pieces, since FETCH ALL supplies the last. With
        // kValuePieces at 4, three bounded fetches and the final one are sent. Writing i + 1 on
        // the left avoids an unsigned wrap that kValuePieces - 1 would have at zero.
        for (std::size_t i = 0; i + 1 < LivePieces::kValuePieces; ++i) s.push_back({fetch, {}});
        // Takes whatever the bounded fetches left, so no row is lost however large the table is.
        // For a small table the later pieces are simply empty.
        s.push_back({"FETCH ALL FROM live_values", {}});
        // The cursor was declared without HOLD and exists only inside this transaction, so COMMIT
        // must follow the last fetch.
        s.push_back({"COMMIT", {}});
        return s;
    }();
    return statements;
}

// Decodes the result of the list read in liveReadStatements; the three functions after it do the
// same for the other kinds. One row that fails to scan makes the whole call fail.
base::Result<std::vector<List>> listsFromRows(const Rows& rows) {
    return scanAll<List>(rows, &scanList);
}
base::Result<std::vector<Field>> fieldsFromRows(const Rows& rows) {
    return scanAll<Field>(rows, &scanField);
}
base::Result<std::vector<Item>> itemsFromRows(const Rows& rows) {
    return scanAll<Item>(rows, &scanItem);
}
// Also fits a single piece of the pieced read. The pieces come from one ordered cursor, so
// appending them in turn keeps the read order.
base::Result<std::vector<ItemValue>> valuesFromRows(const Rows& rows) {
    return scanAll<ItemValue>(rows, &scanItemValue);
}

// getById has no deletion condition, so a deleted list is returned too and the caller has to look
// at its flag. The same holds for getField and getItem.
asio::awaitable<base::Result<List>> getList(postgres::Executor ex, std::string_view id) {
    co_return co_await queryOne<List>(ex, detail::sqlOf<ListKind>().getById, id, &scanList);
}

// The statement getList runs, for a caller that sends it with others; listFromRows then decodes
// the reply with the same kNoRows result for a missing list.
std::string_view getListSql() {
    return detail::sqlOf<ListKind>().getById;
}

base::Result<List> listFromRows(const base::Result<postgres::Rows>& rows) {
    auto row = firstRow(rows);
    if (!row) return row.error();
    return scanList(*row);
}

asio::awaitable<base::Result<Field>> getField(postgres::Executor ex, std::string_view id) {
    co_return co_await queryOne<Field>(ex, detail::sqlOf<FieldKind>().getById, id, &scanField);
}

asio::awaitable<base::Result<Item>> getItem(postgres::Executor ex, std::string_view id) {
    co_return co_await queryOne<Item>(ex, detail::sqlOf<ItemKind>().getById, id, &scanItem);
}

// Lists have no owner to filter by, hence the two empty arguments. The since bound is inclusive,
// so a row stamped exactly at since is returned.
asio::awaitable<base::Result<std::vector<List>>> queryLists(postgres::Executor ex,
                                                            bool includeDeleted,
                                                            std::optional<std::int64_t> since) {
    co_return co_await queryRead<List>(ex, includeDeleted, since, "", "", &scanList);
}

// An empty listId reads the fields of all lists.
asio::awaitable<base::Result<std::vector<Field>>> queryFields(postgres::Executor ex,
                                                              bool includeDeleted,
                                                              std::optional<std::int64_t> since,
                                                              std::string_view listId) {
    co_return co_await queryRead<Field>(ex, includeDeleted, since, "listid", listId, &scanField);
}

asio::awaitable<base::Result<std::vector<Item>>> queryItems(postgres::Executor ex,
                                                            bool includeDeleted,
                                                            std::optional<std::int64_t> since,
                                                            std::string_view listId) {
    co_return co_await queryRead<Item>(ex, includeDeleted, since, "listid", listId, &scanItem);
}

// Deleted rows are never asked for here, so a value whose item or field is deleted is left out
// even when it changed after since.
asio::awaitable<base::Result<std::vector<ItemValue>>> queryValues(postgres::Executor ex,
                                                                  std::optional<std::int64_t> since,
                                                                  std::string_view itemId) {
    co_return co_await queryRead<ItemValue>(ex, false, since, "itemid", itemId, &scanItemValue);
}

// createdAt counts only when the row is new. On a conflict the statement sets just the data,
// version and deletion members, so the stored creation time survives. This applies to upsertField
// and upsertItem as well.
asio::awaitable<base::Result<bool>> upsertList(postgres::Executor ex,
                                               const List& list,
                                               std::int64_t createdAt,
                                               std::int64_t updatedAt) {
    co_return co_await upsert(ex, list, createdAt, updatedAt);
}

asio::awaitable<base::Result<bool>> upsertField(postgres::Executor ex,
                                                const Field& field,
                                                std::int64_t createdAt,
                                                std::int64_t updatedAt) {
    co_return co_await upsert(ex, field, createdAt, updatedAt);
}

asio::awaitable<base::Result<bool>> upsertItem(postgres::Executor ex,
                                               const Item& item,
                                               std::int64_t createdAt,
                                               std::int64_t updatedAt) {
    co_return co_await upsert(ex, item, createdAt, updatedAt);
}

asio::awaitable<base::Result<bool>> upsertValue(postgres::Executor ex,
                                                const ItemValue& value,
                                                std::int64_t updatedAt) {
    // The 0 fills the createdAt argument, which rowParams uses only for a member with the created
    // role.
    co_return co_await upsert(ex, value, 0, updatedAt);
}

asio::awaitable<base::Result<void>> cascadeDeleteList(postgres::Tx& tx,
                                                      std::string_view listId,
                                                      std::int64_t updatedAt) {
    BatchWriter writer(tx);
    // A batch of one, so that a single deletion goes through the same BatchWriter code as many.
    // The array lives in the coroutine frame and so outlasts the awaited call.
    const std::pair<std::string_view, std::int64_t> list[] = {{listId, updatedAt}};
    co_return co_await writer.markChildrenOfListsDeleted(list);
}

// Deletes the list's items once its last live field is gone, and returns whether it did so. Mark
// the field deleted earlier in the same transaction, or it still counts as live and the items
// stay.
asio::awaitable<base::Result<bool>> cascadeDeleteField(postgres::Tx& tx,
                                                       std::string_view listId,
                                                       std::int64_t updatedAt) {
    BatchWriter writer(tx);
    // Starts at 0 so that a list for which the callback is never called counts as having no live
    // fields.
    std::int64_t remaining = 0;
    auto counted = co_await writer.countLiveFields(
        {&listId, 1}, [&remaining](std::string_view, std::int64_t n) { remaining = n; });
    if (!counted) co_return counted.error();
    if (remaining > 0) co_return false;

    // The list has no live column left, so its rows carry nothing and go with the field.
    const std::pair<std::string_view, std::int64_t> list[] = {{listId, updatedAt}};
    if (auto r = co_await writer.markItemsOfListsDeleted(list); !r) co_return r.error();
    co_return true;
}

namespace {

// Unlike upsert, this stores the record's own times and has no ON CONFLICT clause, so an id that
// already exists comes back as an error and not as false.
template <class R>
asio::awaitable<base::Result<void>> insertOne(postgres::Executor ex, const R& record) {
    auto rows =
        co_await ex.exec(detail::sqlOf<KindOf<R>>().insert,
                         rowParams(record, millis(record.createdAt), millis(record.updatedAt)));
    if (!rows) co_return rows.error();
    co_return base::Result<void>{};
}

template <class R>
asio::awaitable<base::Result<bool>> replaceDataOf(postgres::Executor ex,
                                                  const R& record,
                                                  std::int64_t updatedAt) {
    Params params;
    forEachMember(record, [&params](const MemberInfo& m, const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        // Only data members are numbered first in the replaceData statement. Ids, owners, times
        // and flags must add nothing here, or the version and id would land in the wrong places.
        if (m.role != Role::kData) return;
        // A data member of another type would need a branch of its own, because composeReplaceSql
        // gives every data member a number whatever its type.
        if constexpr (std::is_same_v<V, std::string>) {
            params.add(storedText(m, v));
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
            params.add(v);
        }
    });
    // Version first, then id, after the data: with two data members they are $3 and $4.
    params.add(updatedAt).add(record.id);
    co_return co_await execApplied(ex, detail::sqlOf<KindOf<R>>().replaceData, std::move(params));
}

}  // namespace

asio::awaitable<base::Result<void>> insertList(postgres::Executor ex, const List& list) {
    co_return co_await insertOne(ex, list);
}

asio::awaitable<base::Result<void>> insertField(postgres::Executor ex, const Field& field) {
    co_return co_await insertOne(ex, field);
}

asio::awaitable<base::Result<void>> insertItem(postgres::Executor ex, const Item& item) {
    co_return co_await insertOne(ex, item);
}

postgres::Statement upsertValueStatement(const ItemValue& value, std::int64_t updatedAt) {
    return {detail::sqlOf<ValueKind>().upsert, rowParams(value, 0, updatedAt)};
}

// Upserts a value and records its notification in one statement, so both happen or neither does.
// The upsert's RETURNING yields a row only if the version guard let the write through, so a
// refused write produces no notification. The join supplies the list id, and a value whose field
// row does not exist is written without a notification.
postgres::Statement upsertNotedValueStatement(const ItemValue& value,
                                              std::int64_t updatedAt,
                                              std::string_view deviceId) {
    // Counted from an empty record so that it follows the member table. If a value has five
    // members, they take $1 to $5, the notification id is $6 and the device id $7.
    static const std::size_t written = rowParams(ItemValue{}, 0, 0).size();
    static const std::string sql = [] {
        const auto param = [](std::size_t k) { return "$" + std::to_string(written + k); };
        return "WITH written AS (" + detail::sqlOf<ValueKind>().upsert +
               "\nRETURNING id, fieldid),\n"
               "noted AS (INSERT INTO notifications\n"
               "(id, deviceidorigin, eventtype, entitytype, entityid, listid)\n"
               "SELECT " +
               param(1) + ", " + param(2) +
               "::text, 'listContentUpdated', 'value', written.id, f.listid\n"
               "FROM written JOIN fields f ON f.id = written.fieldid\n"
               "RETURNING 1)\n"
               "SELECT (SELECT count(*) FROM written), (SELECT count(*) FROM noted)";
    }();
    postgres::Statement s{sql, rowParams(value, 0, updatedAt)};
    s.params.add(notificationID());
    // A write without a device is stored with a NULL origin, not an empty text. The ::text cast in
    // the statement gives the parameter its type in either case.
    if (deviceId.empty()) {
        s.params.addNull();
    } else {
        s.params.add(deviceId);
    }
    return s;
}

// Reads the two counts and not affected(), because the outer SELECT returns one row even when
// nothing was written. Counts of 0 and 0 mean the write was refused, 1 and 0 that it was applied
// without a notification, 1 and 1 that both rows were written.
base::Result<NotedWrite> notedWriteFromRows(const postgres::Rows& rows) {
    auto applied = rows.int64(0, 0);
    if (!applied) return applied.error();
    auto noted = rows.int64(0, 1);
    if (!noted) return noted.error();
    return NotedWrite{*applied > 0, *noted > 0};
}

postgres::Statement fieldListIdStatement(std::string_view fieldId) {
    return byId(kFieldListId, fieldId);
}

// Decoded by valueFromRows. It finds a value by id even when its item or field is deleted, unlike
// queryValues.
postgres::Statement getValueStatement(std::string_view id) {
    return byId(detail::sqlOf<ValueKind>().getById, id);
}

// For the reply to upsertValueStatement, where the affected count is that of the upsert itself.
// The reply to upsertNotedValueStatement needs notedWriteFromRows.
bool appliedFromRows(const Rows& rows) {
    return rows.affected() > 0;
}

base::Result<std::string> listIdFromRows(const base::Result<Rows>& rows) {
    auto row = firstRow(rows);
    if (!row) return row.error();
    return std::string(row->text(0));
}

base::Result<ItemValue> valueFromRows(const base::Result<Rows>& rows) {
    auto row = firstRow(rows);
    if (!row) return row.error();
    return scanItemValue(*row);
}

// False means that no row has this id. The version is not compared, so an older updatedAt still
// replaces the data, and a deleted row is changed as well.
asio::awaitable<base::Result<bool>> replaceData(postgres::Executor ex,
                                                const List& list,
                                                std::int64_t updatedAt) {
    co_return co_await replaceDataOf(ex, list, updatedAt);
}

asio::awaitable<base::Result<bool>> replaceData(postgres::Executor ex,
                                                const Field& field,
                                                std::int64_t updatedAt) {
    co_return co_await replaceDataOf(ex, field, updatedAt);
}

asio::awaitable<base::Result<bool>> touchItem(postgres::Executor ex,
                                              std::string_view id,
                                              std::int64_t updatedAt) {
    Params params;
    params.add(updatedAt).add(id);
    co_return co_await execApplied(ex, kTouchItem, std::move(params));
}

// Sets the flag on one list, field or item. Values carry no flag of their own and are hidden
// through their item or field, so kind must not be kValue. Dependent rows are left to the cascade
// functions.
asio::awaitable<base::Result<bool>> markDeleted(postgres::Tx& tx,
                                                EntityKind kind,
                                                std::string_view id,
                                                std::int64_t updatedAt) {
    const std::string* sql = &detail::sqlOf<ItemKind>().markDeleted;
    if (kind == EntityKind::kList) sql = &detail::sqlOf<ListKind>().markDeleted;
    if (kind == EntityKind::kField) sql = &detail::sqlOf<FieldKind>().markDeleted;
    Params params;
    params.add(updatedAt).add(id);
    co_return co_await execApplied(postgres::Executor(tx), *sql, std::move(params));
}

namespace {

// Has no live condition, so deleted rows are included and a deletion reaches the reader as a
// change. The table name in the cursor's name lets the cursors of several kinds be open in one
// transaction.
template <class K>
std::string declareChanged(bool since) {
    std::string sql = "DECLARE wgk_changed_" + std::string(K::kTable) + " NO SCROLL CURSOR FOR ";
    sql += detail::sqlOf<K>().select;
    // A row is changed when a device stated a time at or after `since` (as before the server
    // stamped rows) or the server wrote it since then; $2 names rows wanted whatever their time.
    if (since) sql += " WHERE updatedat >= $1 OR writtenat >= $1 OR id = ANY($2::text[])";
    sql += " ORDER BY ";
    sql += K::kReadOrder;
    return sql;
}

// Reads one kind's changed rows a page at a time, so that the whole result is never held at once.
// The cursor stays open until the transaction ends, so a transaction can stream a given kind only
// once.
template <class K>
asio::awaitable<base::Result<void>> streamChanged(
    postgres::Tx& tx,
    std::optional<std::int64_t> since,
    std::span<const std::string_view> alsoIds,
    const std::function<void(const postgres::Rows&)>& onPage) {
    static const std::string declareAll = declareChanged<K>(false);
    static const std::string declareSince = declareChanged<K>(true);
    static const std::string fetch = "FETCH FORWARD " + std::to_string(kChangePageRows) +
                                     " FROM wgk_changed_" + std::string(K::kTable);
    Params params;
    // Without since, the statement has no placeholders and none may be sent. alsoIds can be
    // ignored then, because every row is read anyway.
    if (since) {
        detail::ArrayText ids;
        for (const std::string_view id : alsoIds) ids.text(id);
        params.add(*since).add(ids.finish());
    }
    auto declared = co_await tx.exec(since ? declareSince : declareAll, params);
    if (!declared) co_return declared.error();
    const Params none;
    for (;;) {
        auto page = co_await tx.exec(fetch, none);
        if (!page) co_return page.error();
        // The page is local to this pass of the loop, so onPage must copy whatever it wants to
        // keep. It may receive an empty page.
        onPage(*page);
        // A short page marks the end. If a page held 1000 rows, 2500 rows would arrive as 1000,
        // 1000 and 500, while 2000 would take a third, empty fetch to show that nothing is left.
        if (page->size() < kChangePageRows) break;
    }
    co_return base::Result<void>{};
}

}  // namespace

// Picks the template instance for a kind known only at run time. alsoIds and onPage are not
// copied, so what they refer to must stay alive until the awaited call finishes.
asio::awaitable<base::Result<void>> streamChangedRows(
    postgres::Tx& tx,
    EntityKind kind,
    std::optional<std::int64_t> since,
    std::span<const std::string_view> alsoIds,
    const std::function<void(const postgres::Rows&)>& onPage) {
    switch (kind) {
        case EntityKind::kList:
            co_return co_await streamChanged<ListKind>(tx, since, alsoIds, onPage);
        case EntityKind::kField:
            co_return co_await streamChanged<FieldKind>(tx, since, alsoIds, onPage);
        case EntityKind::kItem:
            co_return co_await streamChanged<ItemKind>(tx, since, alsoIds, onPage);
        case EntityKind::kValue:
            // Values leave the switch and are handled by the return below it, so that every path
            // through the function returns a result.
            break;
    }
    co_return co_await streamChanged<ValueKind>(tx, since, alsoIds, onPage);
}

}  // namespace wgk::store
