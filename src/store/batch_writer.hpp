#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/rows.hpp"
#include "postgres/tx.hpp"
#include "store/kinds.hpp"

// The set-based statements that apply many records at once (a sync): a few statements per
// kind of record whatever the record count, each split into runs of bounded parameter size.
// The records are views (into a request body, say) that must outlive the call.

namespace wgk::store {

using ListView = BasicList<std::string_view, std::int64_t>;
using FieldView = BasicField<std::string_view, std::int64_t>;
using ItemView = BasicItem<std::string_view, std::int64_t>;
using ValueView = BasicItemValue<std::string_view, std::int64_t>;

/// The times a record is stored with (normalised by the caller); created is unused for values.
struct RecordTimes {
    std::int64_t created = 0;
    std::int64_t updated = 0;
};

/// A row's stored version, read under lock.
struct StoredVersion {
    std::int64_t updatedAt = 0;
    bool isDeleted = false;
    std::string_view ref1;  // the kind's first owner or bound column ("" when it has none)
    std::string_view ref2;  // its second one
};

/// A deletion time per list id.
using ListTimes = std::span<const std::pair<std::string_view, std::int64_t>>;

/// A stub item to insert: its id, its list and its times.
struct StubItem {
    std::string_view id;
    std::string_view listId;
    std::int64_t at = 0;
};

/// One notification row; its time is the database's clock when it is written.
struct Notice {
    std::string_view eventType;
    std::string_view entityType;
    std::string_view entityId;
    std::string_view listId;
};

/// From this many rows on, new rows, final states and notifications are loaded with COPY
/// through staging tables; fewer go as array parameters, which take fewer round trips and
/// leave no staging tables to empty at commit.
inline constexpr std::size_t kCopyFromRows = 1000;

/// Every statement runs in tx; the first database error is returned and should roll tx back.
class BatchWriter {
public:
    explicit BatchWriter(postgres::Tx& tx, std::size_t copyFromRows = kCopyFromRows)
        : tx_(tx), copyFromRows_(copyFromRows) {}

    /// Inserts records[rows[k]] with times[rows[k]] for each k where the id is new (one record
    /// per id) and calls onInserted with each inserted id, or only onAllInserted when every
    /// one was new. The new rows stay locked. Rows are 32-bit, as a sync's record indexes are:
    /// a large sync holds several such lists.
    template <class R>
    asio::awaitable<base::Result<void>> insertNew(
        std::span<const R> records,
        std::span<const std::uint32_t> rows,
        std::span<const RecordTimes> times,
        const std::function<void(std::string_view)>& onInserted,
        const std::function<void()>& onAllInserted);

    /// Locks the rows of these ids (in id byte order, so concurrent writers do not deadlock)
    /// and calls onStored with each one found. The views stay valid until the next lockStored.
    template <class K>
    asio::awaitable<base::Result<void>> lockStored(
        std::span<const std::string_view> ids,
        const std::function<void(std::string_view, const StoredVersion&)>& onStored);

    /// Writes the written members of records[rows[k]] with times[rows[k]], each guarded by
    /// last-write-wins; returns how many rows were written.
    template <class R>
    asio::awaitable<base::Result<std::int64_t>> update(std::span<const R> records,
                                                       std::span<const std::uint32_t> rows,
                                                       std::span<const RecordTimes> times);

    /// Marks every field and item of the lists deleted at the list's time, or at its own later
    /// version.
    asio::awaitable<base::Result<void>> markChildrenOfListsDeleted(ListTimes lists);
    /// Marks every item of the lists deleted at the list's time, or at its own later version.
    asio::awaitable<base::Result<void>> markItemsOfListsDeleted(ListTimes lists);
    /// Stamps the values of these items (or fields) as written now, so that incremental syncs
    /// send them again: their owner came back from deletion.
    asio::awaitable<base::Result<void>> restampValuesOfItems(std::span<const std::string_view> ids);
    asio::awaitable<base::Result<void>> restampValuesOfFields(
        std::span<const std::string_view> ids);

    /// Calls onCount(listId, n) with the number of live fields of each list that has one.
    asio::awaitable<base::Result<void>> countLiveFields(
        std::span<const std::string_view> listIds,
        const std::function<void(std::string_view, std::int64_t)>& onCount);
    /// Calls onField(id, listId) for each of the fields that exists, deleted or not. The views
    /// stay valid while the writer lives.
    asio::awaitable<base::Result<void>> readFieldLists(
        std::span<const std::string_view> fieldIds,
        const std::function<void(std::string_view, std::string_view)>& onField);
    /// Calls onItem(id) for each of the items that exists, deleted or not. The views stay
    /// valid while the writer lives.
    asio::awaitable<base::Result<void>> readExistingItems(
        std::span<const std::string_view> itemIds,
        const std::function<void(std::string_view)>& onItem);
    /// Inserts live stub items where the id is new; one that cannot be inserted does not undo
    /// the others. Returns the ids that failed.
    asio::awaitable<base::Result<std::unordered_set<std::string_view>>> insertStubItems(
        std::span<const StubItem> stubs);

    /// Inserts count notifications (at(k) gives the k-th) from deviceId (none when empty) in
    /// one savepoint: a failure loses these notifications, never the changes, and is logged.
    asio::awaitable<void> insertNotifications(std::string_view deviceId,
                                              std::size_t count,
                                              const std::function<Notice(std::size_t)>& at);

private:
    asio::awaitable<base::Result<void>> insertNotificationArrays(
        std::string_view deviceId, std::size_t count, const std::function<Notice(std::size_t)>& at);
    asio::awaitable<base::Result<void>> copyNotifications(
        std::string_view deviceId, std::size_t count, const std::function<Notice(std::size_t)>& at);
    // Makes the kind's staging tables exist (once per transaction: they outlive it).
    template <class K>
    asio::awaitable<base::Result<void>> prepareStages();
    // COPYs into a stage. Stages start every transaction empty (emptied at commit, and a rolled
    // back load leaves nothing) and the staged statements leave their rows there, so only a
    // stage loaded before in this transaction is emptied first.
    asio::awaitable<base::Result<void>> loadStage(const std::string& copy,
                                                  const std::string& clear,
                                                  const postgres::CopyChunks& chunks);
    asio::awaitable<base::Result<void>> execIds(std::string_view sql,
                                                std::span<const std::string_view> ids);
    asio::awaitable<base::Result<void>> execListTimes(std::string_view sql, ListTimes lists);

    postgres::Tx& tx_;
    std::size_t copyFromRows_;
    std::vector<postgres::Rows> locked_;  // the rows lockStored's views point into
    std::vector<postgres::Rows> read_;    // the rows of the other reads
};

}  // namespace wgk::store
