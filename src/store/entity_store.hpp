#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/records.hpp"

// Reads, last-write-wins upserts and cascading deletes of the entity tables. Every id passed
// as a string_view must stay alive until the returned awaitable has finished (awaiting it in
// the same expression is enough). Database errors come back unchanged; nothing is logged.

namespace wgk::store {

/// One row by id, deleted or not; Errc::kNoRows when the id does not exist.
asio::awaitable<base::Result<List>> getList(postgres::Executor ex, std::string_view id);
asio::awaitable<base::Result<Field>> getField(postgres::Executor ex, std::string_view id);
asio::awaitable<base::Result<Item>> getItem(postgres::Executor ex, std::string_view id);
/// getList's statement (the id is $1), for a caller that sends it within its own; listFromRows
/// reads its result as getList would.
std::string_view getListSql();
base::Result<List> listFromRows(const base::Result<postgres::Rows>& rows);

/// The reads of queryLists, queryFields, queryItems and queryValues for every live row (no
/// time, list or item filter), in that order, as statements for a caller that sends them
/// together; the *FromRows functions read their results as those functions would.
std::array<postgres::Statement, 4> liveReadStatements();

/// The same reads in one transaction (one snapshot), for a caller that takes each result as it
/// arrives: the values come from a cursor in pieces, so that one piece can be used while the
/// next is on its way. Where each result is: LivePieces.
std::span<const postgres::Statement> livePiecedReadStatements();
struct LivePieces {
    static constexpr std::size_t kBegin = 0;
    static constexpr std::size_t kLists = 1;
    static constexpr std::size_t kFields = 2;
    static constexpr std::size_t kItems = 3;
    static constexpr std::size_t kFirstValues = 6;
    /// Each of up to kValueRows rows but the last, which takes the rest.
    static constexpr std::size_t kValuePieces = 17;
    static constexpr int kValueRows = 16384;
};
base::Result<std::vector<List>> listsFromRows(const postgres::Rows& rows);
base::Result<std::vector<Field>> fieldsFromRows(const postgres::Rows& rows);
base::Result<std::vector<Item>> itemsFromRows(const postgres::Rows& rows);
base::Result<std::vector<ItemValue>> valuesFromRows(const postgres::Rows& rows);

/// Filtered reads; an empty vector when nothing matches. `since` keeps rows with
/// updatedat >= since; an empty listId or itemId means every list or item.
/// Lists and items come newest first, fields by "order", values oldest first; ties by id.
/// Values of a deleted item or field are left out: they stay stored for a revival only.
asio::awaitable<base::Result<std::vector<List>>> queryLists(postgres::Executor ex,
                                                            bool includeDeleted,
                                                            std::optional<std::int64_t> since);
asio::awaitable<base::Result<std::vector<Field>>> queryFields(postgres::Executor ex,
                                                              bool includeDeleted,
                                                              std::optional<std::int64_t> since,
                                                              std::string_view listId);
asio::awaitable<base::Result<std::vector<Item>>> queryItems(postgres::Executor ex,
                                                            bool includeDeleted,
                                                            std::optional<std::int64_t> since,
                                                            std::string_view listId);
asio::awaitable<base::Result<std::vector<ItemValue>>> queryValues(postgres::Executor ex,
                                                                  std::optional<std::int64_t> since,
                                                                  std::string_view itemId);

/// Every row of one kind whose updatedat or write stamp is at or after `since`, or whose id is
/// one of alsoIds (every row without `since`), deleted ones included, in the kind's read order,
/// handed to onPage a page of at most kChangePageRows rows at a time (a page's text lives until
/// onPage returns). Reads through a cursor, so tx must stay open until it returns.
enum class EntityKind { kList, kField, kItem, kValue };
inline constexpr int kChangePageRows = 10000;
asio::awaitable<base::Result<void>> streamChangedRows(
    postgres::Tx& tx,
    EntityKind kind,
    std::optional<std::int64_t> since,
    std::span<const std::string_view> alsoIds,
    const std::function<void(const postgres::Rows&)>& onPage);

/// Last-write-wins upserts in one statement: true when the row was inserted or replaced, false
/// when the stored row is newer (equal times let the incoming write win). The times stored are
/// the arguments, not the record's own. listid, itemid, fieldid and createdat never change
/// after the insert; a value id that belongs to another item or field is left alone (false).
asio::awaitable<base::Result<bool>> upsertList(postgres::Executor ex,
                                               const List& list,
                                               std::int64_t createdAt,
                                               std::int64_t updatedAt);
/// An empty field type is stored as "TEXT", an empty alignment as "start".
asio::awaitable<base::Result<bool>> upsertField(postgres::Executor ex,
                                                const Field& field,
                                                std::int64_t createdAt,
                                                std::int64_t updatedAt);
asio::awaitable<base::Result<bool>> upsertItem(postgres::Executor ex,
                                               const Item& item,
                                               std::int64_t createdAt,
                                               std::int64_t updatedAt);
asio::awaitable<base::Result<bool>> upsertValue(postgres::Executor ex,
                                                const ItemValue& value,
                                                std::int64_t updatedAt);

/// One new row with the record's own times (an empty field type or alignment takes its
/// default); an id that exists is a database error.
asio::awaitable<base::Result<void>> insertList(postgres::Executor ex, const List& list);
asio::awaitable<base::Result<void>> insertField(postgres::Executor ex, const Field& field);
asio::awaitable<base::Result<void>> insertItem(postgres::Executor ex, const Item& item);

/// The value write (upsertValue's statement), the list of a field (deleted or not) and a value
/// by id, as statements for a caller that sends them together. appliedFromRows reads the write
/// as upsertValue does; listIdFromRows and valueFromRows give Errc::kNoRows when nothing was
/// found.
postgres::Statement upsertValueStatement(const ItemValue& value, std::int64_t updatedAt);
postgres::Statement fieldListIdStatement(std::string_view fieldId);
postgres::Statement getValueStatement(std::string_view id);
bool appliedFromRows(const postgres::Rows& rows);

/// The value write and, when it applied, its "listContentUpdated" notification (listId from the
/// field's stored row, the device NULL when empty) in one statement, so one commit for both.
/// A failure undoes both: the caller then writes the value alone, as upsertValueStatement's
/// caller does, so that a failing notification never costs the change.
postgres::Statement upsertNotedValueStatement(const ItemValue& value,
                                              std::int64_t updatedAt,
                                              std::string_view deviceId);
struct NotedWrite {
    bool applied = false;
    bool noted = false;
};
base::Result<NotedWrite> notedWriteFromRows(const postgres::Rows& rows);
base::Result<std::string> listIdFromRows(const base::Result<postgres::Rows>& rows);
base::Result<ItemValue> valueFromRows(const base::Result<postgres::Rows>& rows);

/// Unconditional writes, stamped with updatedAt or, when the stored version is not older, one
/// above it (versions never go down); false when the row does not exist.
/// replaceData writes the data members of the record with its id (kinds.hpp tells which).
asio::awaitable<base::Result<bool>> replaceData(postgres::Executor ex,
                                                const List& list,
                                                std::int64_t updatedAt);
asio::awaitable<base::Result<bool>> replaceData(postgres::Executor ex,
                                                const Field& field,
                                                std::int64_t updatedAt);
asio::awaitable<base::Result<bool>> touchItem(postgres::Executor ex,
                                              std::string_view id,
                                              std::int64_t updatedAt);
/// Marks a list, field or item deleted, versioned as the writes above; false when it does not
/// exist. The cascades below are the caller's next step, in the same transaction.
asio::awaitable<base::Result<bool>> markDeleted(postgres::Tx& tx,
                                                EntityKind kind,
                                                std::string_view id,
                                                std::int64_t updatedAt);
/// After the caller marked the list deleted: marks every field and item of the list deleted
/// at updatedAt or their own later version. Values stay, hidden with their item, so that a
/// revival brings them back. The first failure is returned and should roll the caller's
/// transaction back.
asio::awaitable<base::Result<void>> cascadeDeleteList(postgres::Tx& tx,
                                                      std::string_view listId,
                                                      std::int64_t updatedAt);
/// After the caller marked the field deleted: when the list has no live field left, marks
/// every item of the list deleted (as above) and returns true.
asio::awaitable<base::Result<bool>> cascadeDeleteField(postgres::Tx& tx,
                                                       std::string_view listId,
                                                       std::int64_t updatedAt);

}  // namespace wgk::store
