/*
 * Applies many records to PostgreSQL in few statements. Data goes as array parameters split into
 * runs, or, for new rows, updates and notifications from copyFromRows_ rows on, as COPY data made
 * piece by piece. Both routes for records put values through putStored, so they store the same
 * thing. Statements run one after another in the caller's transaction, and an error ends the
 * method unless a savepoint confines it. Results reach the caller through callbacks taking views;
 * locked_ and read_ keep the rows behind those views that must outlast the call.
 */
#include "store/batch_writer.hpp"

#include <string>
#include <type_traits>

#include "postgres/params.hpp"
#include "store/detail/array_text.hpp"
#include "store/detail/copy_text.hpp"
#include "store/detail/kind_sql.hpp"
#include "store/notifications.hpp"

namespace wgk::store {
namespace {

using detail::ArrayText;
using detail::CopyText;
using detail::splitByBytes;
using postgres::Params;
using postgres::Rows;

// Above this much parameter text a statement is split, bounding the memory one statement
// takes (its text exists three times: here, in Params and in libpq's send buffer). Requests
// up to this size, nearly all of them, take one statement per step.
constexpr std::size_t kRunBytes = 4u << 20;
// COPY data is made and sent in pieces of about this size, so a load of any size holds one.
constexpr std::size_t kCopyChunkBytes = 256u << 10;

// A child written after the deletion keeps its own, later version: versions never go down.
// Children already deleted at or after the time are left alone. The rows are locked in id
// order, as every writer of a kind locks them, so two cascades cannot deadlock.
constexpr std::string_view kMarkFieldsOfLists =
    "UPDATE fields SET isdeleted = 1, updatedat = GREATEST(fields.updatedat, s.at), "
    "writtenat = DEFAULT\n"
    "FROM (SELECT f.id, c.at FROM fields f\n"
    "      JOIN unnest($1::text[], $2::bigint[]) AS c(listid, at) ON f.listid = c.listid\n"
    "      WHERE f.isdeleted = 0 OR f.updatedat < c.at\n"
    "      ORDER BY f.id COLLATE \"C\" FOR NO KEY UPDATE OF f) AS s\n"
    "WHERE fields.id = s.id";
// With a list deleted at 80, a live item at version 50 becomes deleted at 80, a live item at 90
// becomes deleted but stays at 90, and an item already deleted at 90 is not touched, so its
// writtenat stays too. NO KEY UPDATE is enough because the id does not change, and it lets foreign
// key checks on the row go on.
constexpr std::string_view kMarkItemsOfLists =
    "UPDATE items SET isdeleted = 1, updatedat = GREATEST(items.updatedat, s.at), "
    "writtenat = DEFAULT\n"
    "FROM (SELECT i.id, c.at FROM items i\n"
    "      JOIN unnest($1::text[], $2::bigint[]) AS c(listid, at) ON i.listid = c.listid\n"
    "      WHERE i.isdeleted = 0 OR i.updatedat < c.at\n"
    "      ORDER BY i.id COLLATE \"C\" FOR NO KEY UPDATE OF i) AS s\n"
    "WHERE items.id = s.id";
// Values outlive the deletion of their item or field (they have no deletion flag of their own
// to tell devices with), so a revival brings them back; restamping them sends them again to
// devices that dropped them.
constexpr std::string_view kRestampValuesOfItems =
    "UPDATE item_values SET writtenat = DEFAULT\n"
    "FROM (SELECT id FROM item_values WHERE itemid = ANY($1::text[])\n"
    "      ORDER BY id COLLATE \"C\" FOR NO KEY UPDATE) AS s\n"
    "WHERE item_values.id = s.id";
// A value can be reached through its item above or through its field here. Both statements lock by
// id in byte order, so two of them meeting on the same values take the locks in the same order.
constexpr std::string_view kRestampValuesOfFields =
    "UPDATE item_values SET writtenat = DEFAULT\n"
    "FROM (SELECT id FROM item_values WHERE fieldid = ANY($1::text[])\n"
    "      ORDER BY id COLLATE \"C\" FOR NO KEY UPDATE) AS s\n"
    "WHERE item_values.id = s.id";
// GROUP BY gives no row for a list without live fields, so a count of zero is never reported: the
// caller has to read absence as zero.
constexpr std::string_view kCountLiveFields =
    "SELECT listid, count(*) FROM fields WHERE listid = ANY($1::text[]) AND isdeleted = 0\n"
    "GROUP BY listid";
constexpr std::string_view kFieldLists = "SELECT id, listid FROM fields WHERE id = ANY($1::text[])";
constexpr std::string_view kExistingItems = "SELECT id FROM items WHERE id = ANY($1::text[])";
// An id that already exists is skipped without an error, so it does not count as a failed stub.
// The one time given serves as both createdat and updatedat.
constexpr std::string_view kInsertStubItems =
    "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\n"
    "SELECT id, listid, at, at, 0 FROM unnest($1::text[], $2::text[], $3::bigint[])\n"
    "AS s(id, listid, at)\n"
    "ON CONFLICT (id) DO NOTHING";
// The same insert for one stub, used when the batch has failed. Keep its columns and conflict rule
// equal to those above, or a retry would store something else than the batch does.
constexpr std::string_view kInsertStubItem =
    "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\n"
    "VALUES ($1, $2, $3, $3, 0)\n"
    "ON CONFLICT (id) DO NOTHING";
// The device is one scalar shared by all rows, the rest are parallel arrays. Empty entity and list
// ids travel in the arrays as empty strings and become NULL here.
constexpr std::string_view kInsertNotifications =
    "INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, entityid, listid)\n"
    "SELECT n.id, $1::text, n.eventtype, n.entitytype, NULLIF(n.entityid, ''), "
    "NULLIF(n.listid, '')\n"
    "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[])\n"
    "AS n(id, eventtype, entitytype, entityid, listid)";
// The column order has to match the order in which copyNotifications writes each row, since COPY
// assigns values by position.
constexpr std::string_view kCopyNotifications =
    "COPY notifications (id, deviceidorigin, eventtype, entitytype, entityid, listid) "
    "FROM STDIN";

using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
using BuildRun = std::function<Params(std::size_t, std::size_t)>;

// Runs sql once per run, with the parameters build makes for it just before it is sent.
asio::awaitable<base::Result<std::vector<Rows>>> execRuns(postgres::Tx& tx,
                                                          std::string_view sql,
                                                          const Runs& runs,
                                                          const BuildRun& build) {
    // Holds one Rows per run, in run order. With no runs, nothing is sent and the result is empty.
    std::vector<Rows> out;
    out.reserve(runs.size());
    for (const auto& run : runs) {
        // Scoped to one turn of the loop, so a run's parameters are freed before the next run's
        // are built and only one run is held at a time.
        const Params params = build(run.first, run.second);
        auto rows = co_await tx.exec(sql, params);
        // Earlier runs stay applied in the transaction when a later one fails, and their results
        // are dropped. Only a rollback by the caller undoes them.
        if (!rows) co_return rows.error();
        out.push_back(std::move(*rows));
    }
    co_return out;
}

// Each id counts as its length plus 4, so a 36-byte id counts as 40 and a run of 4,194,304 bytes
// takes roughly 104,800 of them.
Runs idRuns(std::span<const std::string_view> ids) {
    return splitByBytes(ids.size(), kRunBytes, [&](std::size_t k) { return ids[k].size() + 4; });
}

// The function captures the span, not the ids, so the caller's array must live until the last run
// has been built.
BuildRun idArray(std::span<const std::string_view> ids) {
    return [ids](std::size_t b, std::size_t e) {
        ArrayText a;
        for (std::size_t k = b; k < e; ++k) a.text(ids[k]);
        Params p;
        p.add(a.finish());
        return p;
    };
}

// An estimate of a record's parameter text, for splitting runs.
template <class R>
std::size_t recordBytes(const R& record) {
    // Every member counts, also those that update leaves out, and text counts at its raw length.
    // Texts of 10 and 20 bytes and two integers make 14 + 24 + 21 + 21 = 80.
    std::size_t n = 0;
    forEachMember(record, [&n](const MemberInfo&, const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
            n += v.size() + 4;
        } else {
            // A 64-bit integer takes at most 20 characters with its sign, so 21 is enough for any
            // value.
            n += 21;
        }
    });
    return n;
}

// A member's stored value, put to an array parameter or a COPY row alike: times come from the
// record's resolved `t`.
template <class Out, class V>
void putStored(Out& out, const MemberInfo& m, const V& v, const RecordTimes& t) {
    // The type tests are settled at compile time, so text and bool never reach the branches for
    // numbers. The role tests happen at run time, since m is an ordinary argument.
    if constexpr (std::is_same_v<V, bool>) {
        out.integer(v ? 1 : 0);
    } else if constexpr (std::is_same_v<V, std::string_view>) {
        out.text(storedText(m, v));
    } else if (m.role == Role::kCreated) {
        // The record's own time is ignored: a version of 70 in the record with t.updated at 90
        // stores 90.
        out.integer(t.created);
    } else if (m.role == Role::kVersion) {
        out.integer(t.updated);
    } else {
        out.integer(v);
    }
}

// One array parameter per member that keep() takes, over the records at rows[b, e).
template <class R, class Keep>
Params columnArrays(std::span<const R> records,
                    std::span<const std::uint32_t> rows,
                    std::span<const RecordTimes> times,
                    Keep keep) {
    using K = KindOf<R>;
    // There is a column for every member, even those keep() refuses, so that c indexes both
    // columns and kMembers. This needs forEachMember to visit the members in kMembers order.
    std::vector<ArrayText> columns(std::size(K::kMembers));
    // Both records and times are indexed by the record's index, not by its place in rows: for rows
    // {4, 7} the second element of each array comes from records[7] and times[7].
    for (const std::size_t i : rows) {
        std::size_t c = 0;
        forEachMember(records[i], [&](const MemberInfo& m, const auto& v) {
            ArrayText& a = columns[c++];
            if (keep(m)) putStored(a, m, v, times[i]);
        });
    }
    Params p;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        // Refused members leave no gap in the numbering. If keep() takes the first and third
        // members, they become $1 and $2, and the statement has to number them that way.
        if (keep(K::kMembers[c])) p.add(columns[c].finish());
    }
    return p;
}

// COPY rows of the members keep() takes, from records[rows[k]] for k from next on, until the
// piece is full; advances next.
template <class R, class Keep>
void copyRows(std::string& out,
              std::span<const R> records,
              std::span<const std::uint32_t> rows,
              std::span<const RecordTimes> times,
              std::size_t& next,
              Keep keep) {
    CopyText row(out);
    // The size is tested before each row, so a piece may exceed the limit by up to one row but
    // never ends inside one.
    for (; next < rows.size() && out.size() < kCopyChunkBytes; ++next) {
        const std::size_t i = rows[next];
        forEachMember(records[i], [&](const MemberInfo& m, const auto& v) {
            if (keep(m)) putStored(row, m, v, times[i]);
        });
        row.endRow();
    }
}

// The runs count positions in rows, not record indexes, which is why the sizes are looked up
// through rows[k].
template <class R>
Runs recordRuns(std::span<const R> records, std::span<const std::uint32_t> rows) {
    return splitByBytes(
        rows.size(), kRunBytes, [&](std::size_t k) { return recordBytes(records[rows[k]]); });
}

}  // namespace

template <class K>
asio::awaitable<base::Result<void>> BatchWriter::prepareStages() {
    // The address of createStages is the mark that firstUse goes by, so this must stay a reference
    // to a lasting object. A copy would have an address of its own and lose the mark.
    const detail::KindSql& sql = detail::sqlOf<K>();
    // A failed creation fails the transaction, so the mark never outlives it.
    if (!tx_.firstUse(&sql.createStages)) co_return base::Result<void>{};
    co_return co_await tx_.execScript(sql.createStages);
}

asio::awaitable<base::Result<void>> BatchWriter::loadStage(const std::string& copy,
                                                           const std::string& clear,
                                                           const postgres::CopyChunks& chunks) {
    // The address of copy identifies the stage, so callers pass the lasting KindSql member and not
    // a temporary string. The first load in a transaction only copies; a second one clears first,
    // or the earlier rows would be applied again with the new ones.
    if (!tx_.firstUse(&copy)) {
        if (auto cleared = co_await tx_.execScript(clear); !cleared) co_return cleared;
    }
    auto copied = co_await tx_.copyIn(copy, chunks);
    if (!copied) co_return copied.error();
    co_return base::Result<void>{};
}

template <class R>
asio::awaitable<base::Result<void>> BatchWriter::insertNew(
    std::span<const R> records,
    std::span<const std::uint32_t> rows,
    std::span<const RecordTimes> times,
    const std::function<void(std::string_view)>& onInserted,
    const std::function<void()>& onAllInserted) {
    using K = KindOf<R>;
    // Neither callback runs for an empty input.
    if (rows.empty()) co_return base::Result<void>{};
    // At the default of 1000, 999 rows go as arrays and 1000 go through the stage.
    if (rows.size() < copyFromRows_) {
        // Runs are positions in rows: the run (100, 250) takes the 150 entries from rows[100] on.
        const BuildRun build = [&](std::size_t b, std::size_t e) {
            return columnArrays(
                records, rows.subspan(b, e - b), times, [](const MemberInfo&) { return true; });
        };
        auto inserted =
            co_await execRuns(tx_, detail::sqlOf<K>().insertNew, recordRuns(records, rows), build);
        if (!inserted) co_return inserted.error();
        // This path names each inserted id even when all were new and never calls onAllInserted,
        // so a caller must handle both ways of being told.
        for (const Rows& r : *inserted) {
            // The view points into rows freed when this method returns, so a callback that keeps
            // the id needs its own copy or its own record's text.
            for (int i = 0; i < r.size(); ++i) onInserted(r.text(i, 0));
        }
        co_return base::Result<void>{};
    }
    if (auto r = co_await prepareStages<K>(); !r) co_return r;
    const detail::KindSql& sql = detail::sqlOf<K>();
    std::size_t next = 0;
    // Called repeatedly for the next piece. The position lives in next, outside the function, and
    // true means that rows remain.
    const postgres::CopyChunks chunks = [&](std::string& out) {
        copyRows(out, records, rows, times, next, [](const MemberInfo&) { return true; });
        return next < rows.size();
    };
    if (auto loaded = co_await loadStage(sql.copyNew, sql.clearNew, chunks); !loaded) {
        co_return loaded;
    }
    // The statement is given the number of staged rows. Its result mixes two shapes: rows with an
    // id in column 0, and a row with NULL there that carries a count in column 1.
    Params count;
    count.add(static_cast<std::int64_t>(rows.size()));
    auto inserted = co_await tx_.exec(sql.insertStaged, count);
    if (!inserted) co_return inserted.error();
    // No row count equals -1, so without a count row onAllInserted is not called.
    std::int64_t n = -1;
    for (int i = 0; i < inserted->size(); ++i) {
        if (!inserted->isNull(i, 0)) {
            onInserted(inserted->text(i, 0));
            continue;
        }
        auto c = inserted->int64(i, 1);
        if (!c) co_return c.error();
        n = *c;
    }
    if (n == static_cast<std::int64_t>(rows.size())) onAllInserted();
    co_return base::Result<void>{};
}

template <class K>
asio::awaitable<base::Result<void>> BatchWriter::lockStored(
    std::span<const std::string_view> ids,
    const std::function<void(std::string_view, const StoredVersion&)>& onStored) {
    // Ends the views of the previous call, also when that call was for another kind, and even if
    // this one then fails.
    locked_.clear();
    // execRuns takes the runs and the builder by reference, and both are temporaries here. They
    // live to the end of this full expression, so the call must be awaited within it and not
    // stored for later.
    auto locked = co_await execRuns(tx_, detail::sqlOf<K>().lock, idRuns(ids), idArray(ids));
    if (!locked) co_return locked.error();
    for (Rows& rows : *locked) {
        for (int i = 0; i < rows.size(); ++i) {
            // Every kind's lock statement must return the same columns: id, version, first and
            // second reference, deletion flag.
            auto at = rows.int64(i, 1);
            if (!at) co_return at.error();
            auto deleted = rows.int64(i, 4);
            if (!deleted) co_return deleted.error();
            onStored(rows.text(i, 0),
                     StoredVersion{*at, *deleted != 0, rows.text(i, 2), rows.text(i, 3)});
        }
        // The views were handed out before this move, and growing locked_ may move its elements
        // again. They hold only because moving a Rows must leave its text in place.
        locked_.push_back(std::move(rows));
    }
    co_return base::Result<void>{};
}

template <class R>
asio::awaitable<base::Result<std::int64_t>> BatchWriter::update(
    std::span<const R> records,
    std::span<const std::uint32_t> rows,
    std::span<const RecordTimes> times) {
    using K = KindOf<R>;
    if (rows.empty()) co_return std::int64_t{0};
    // The id is sent along to find the row, although it is not itself one of the written members.
    const auto written = [](const MemberInfo& m) {
        return m.role == Role::kId || detail::isWritten(m);
    };
    if (rows.size() < copyFromRows_) {
        const BuildRun build = [&](std::size_t b, std::size_t e) {
            return columnArrays(records, rows.subspan(b, e - b), times, written);
        };
        auto done =
            co_await execRuns(tx_, detail::sqlOf<K>().update, recordRuns(records, rows), build);
        if (!done) co_return done.error();
        std::int64_t n = 0;
        // Rows that last-write-wins leaves alone are not counted, so the sum can be below
        // rows.size().
        for (const Rows& r : *done) n += r.affected();
        co_return n;
    }
    // Shares its mark with insertNew, so whichever of the two first needs the kind's stages in a
    // transaction creates them.
    if (auto r = co_await prepareStages<K>(); !r) co_return r.error();
    const detail::KindSql& sql = detail::sqlOf<K>();
    std::size_t next = 0;
    const postgres::CopyChunks chunks = [&](std::string& out) {
        copyRows(out, records, rows, times, next, written);
        return next < rows.size();
    };
    // copyUpdate has its own address and therefore its own first use: loading new rows before does
    // not make this stage count as used.
    if (auto loaded = co_await loadStage(sql.copyUpdate, sql.clearUpdate, chunks); !loaded) {
        co_return loaded.error();
    }
    auto updated = co_await tx_.exec(sql.updateStaged);
    if (!updated) co_return updated.error();
    co_return updated->affected();
}

// The templates are defined in this source file, so other files can link only to the kinds
// instantiated here. A new kind needs its own line below.
#define WGK_BATCH_WRITER_KIND(R)                                                   \
    template asio::awaitable<base::Result<void>> BatchWriter::insertNew<R>(        \
        std::span<const R>,                                                        \
        std::span<const std::uint32_t>,                                            \
        std::span<const RecordTimes>,                                              \
        const std::function<void(std::string_view)>&,                              \
        const std::function<void()>&);                                             \
    template asio::awaitable<base::Result<void>> BatchWriter::lockStored<R::Kind>( \
        std::span<const std::string_view>,                                         \
        const std::function<void(std::string_view, const StoredVersion&)>&);       \
    template asio::awaitable<base::Result<std::int64_t>> BatchWriter::update<R>(   \
        std::span<const R>, std::span<const std::uint32_t>, std::span<const RecordTimes>);
WGK_BATCH_WRITER_KIND(ListView)
WGK_BATCH_WRITER_KIND(FieldView)
WGK_BATCH_WRITER_KIND(ItemView)
WGK_BATCH_WRITER_KIND(ValueView)
#undef WGK_BATCH_WRITER_KIND

asio::awaitable<base::Result<void>> BatchWriter::execIds(std::string_view sql,
                                                         std::span<const std::string_view> ids) {
    if (ids.empty()) co_return base::Result<void>{};
    auto r = co_await execRuns(tx_, sql, idRuns(ids), idArray(ids));
    if (!r) co_return r.error();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> BatchWriter::execListTimes(std::string_view sql,
                                                               ListTimes lists) {
    if (lists.empty()) co_return base::Result<void>{};
    // A list id of 36 bytes counts as 60 with its time.
    const Runs runs = splitByBytes(
        lists.size(), kRunBytes, [&](std::size_t k) { return lists[k].first.size() + 24; });
    const BuildRun build = [&](std::size_t b, std::size_t e) {
        // Both arrays are filled from the same range, one element each per list, because unnest
        // pairs them by position.
        ArrayText ids;
        ArrayText times;
        for (std::size_t k = b; k < e; ++k) {
            ids.text(lists[k].first);
            times.integer(lists[k].second);
        }
        Params p;
        p.add(ids.finish()).add(times.finish());
        return p;
    };
    auto r = co_await execRuns(tx_, sql, runs, build);
    if (!r) co_return r.error();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> BatchWriter::markChildrenOfListsDeleted(ListTimes lists) {
    // Fields go first, and a failure there leaves the items untouched.
    if (auto r = co_await execListTimes(kMarkFieldsOfLists, lists); !r) co_return r;
    co_return co_await execListTimes(kMarkItemsOfLists, lists);
}

asio::awaitable<base::Result<void>> BatchWriter::markItemsOfListsDeleted(ListTimes lists) {
    co_return co_await execListTimes(kMarkItemsOfLists, lists);
}

asio::awaitable<base::Result<void>> BatchWriter::restampValuesOfItems(
    std::span<const std::string_view> ids) {
    co_return co_await execIds(kRestampValuesOfItems, ids);
}

asio::awaitable<base::Result<void>> BatchWriter::restampValuesOfFields(
    std::span<const std::string_view> ids) {
    co_return co_await execIds(kRestampValuesOfFields, ids);
}

asio::awaitable<base::Result<void>> BatchWriter::countLiveFields(
    std::span<const std::string_view> listIds,
    const std::function<void(std::string_view, std::int64_t)>& onCount) {
    if (listIds.empty()) co_return base::Result<void>{};
    // A list's count arrives whole from one statement. An id repeated in another run is reported
    // again with its full count, so the callback should set the number and not add it.
    auto counts = co_await execRuns(tx_, kCountLiveFields, idRuns(listIds), idArray(listIds));
    if (!counts) co_return counts.error();
    for (const Rows& rows : *counts) {
        for (int r = 0; r < rows.size(); ++r) {
            auto n = rows.int64(r, 1);
            if (!n) co_return n.error();
            onCount(rows.text(r, 0), *n);
        }
    }
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> BatchWriter::readFieldLists(
    std::span<const std::string_view> fieldIds,
    const std::function<void(std::string_view, std::string_view)>& onField) {
    auto found = co_await execRuns(tx_, kFieldLists, idRuns(fieldIds), idArray(fieldIds));
    if (!found) co_return found.error();
    for (Rows& rows : *found) {
        for (int i = 0; i < rows.size(); ++i) onField(rows.text(i, 0), rows.text(i, 1));
        // Kept for the writer's whole life, as nothing clears read_, so each read adds to the
        // memory held until the writer is destroyed.
        read_.push_back(std::move(rows));
    }
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> BatchWriter::readExistingItems(
    std::span<const std::string_view> itemIds,
    const std::function<void(std::string_view)>& onItem) {
    auto found = co_await execRuns(tx_, kExistingItems, idRuns(itemIds), idArray(itemIds));
    if (!found) co_return found.error();
    for (Rows& rows : *found) {
        for (int i = 0; i < rows.size(); ++i) onItem(rows.text(i, 0));
        read_.push_back(std::move(rows));
    }
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::unordered_set<std::string_view>>> BatchWriter::insertStubItems(
    std::span<const StubItem> stubs) {
    // Holds views into the ids of stubs, so the returned set is good only while the caller's text
    // lives.
    std::unordered_set<std::string_view> failed;
    if (stubs.empty()) co_return failed;
    const Runs runs = splitByBytes(stubs.size(), kRunBytes, [&](std::size_t k) {
        return stubs[k].id.size() + stubs[k].listId.size() + 32;
    });
    const BuildRun build = [&](std::size_t b, std::size_t e) {
        ArrayText id, list, at;
        for (std::size_t k = b; k < e; ++k) {
            id.text(stubs[k].id);
            list.text(stubs[k].listId);
            at.integer(stubs[k].at);
        }
        Params p;
        p.add(id.finish()).add(list.finish()).add(at.finish());
        return p;
    };
    // A failed stub must not undo the rest, so the batch runs in a savepoint; when it fails,
    // each stub is tried alone to find the ones that cannot be inserted.
    auto batch = co_await tx_.savepoint();
    if (!batch) co_return batch.error();
    // All runs share the one savepoint, so a failure in the second run undoes the first as well
    // and the retry starts again from the first stub.
    auto inserted = co_await execRuns(tx_, kInsertStubItems, runs, build);
    if (inserted) {
        auto released = co_await batch->release();
        if (!released) co_return released.error();
        co_return failed;
    }
    // After an error PostgreSQL refuses further statements until the transaction goes back to a
    // savepoint, so this has to come before any retry.
    auto rolledBack = co_await batch->rollback();
    if (!rolledBack) co_return rolledBack.error();
    // If B fails among A, B and C, the batch is undone, then A and C go in alone and only B is
    // returned. Each stub costs a savepoint, an insert and a release or rollback, which is why the
    // batch is tried first.
    for (const StubItem& stub : stubs) {
        auto one = co_await tx_.savepoint();
        if (!one) co_return one.error();
        Params p;
        p.add(stub.id).add(stub.listId).add(stub.at);
        auto r = co_await tx_.exec(kInsertStubItem, p);
        if (r) {
            auto released = co_await one->release();
            if (!released) co_return released.error();
            continue;
        }
        // The reason for the failure is dropped and only the id is kept. The method itself fails
        // only when a savepoint cannot be made, released or rolled back.
        failed.insert(stub.id);
        auto undone = co_await one->rollback();
        if (!undone) co_return undone.error();
    }
    co_return failed;
}

asio::awaitable<void> BatchWriter::insertNotifications(
    std::string_view deviceId, std::size_t count, const std::function<Notice(std::size_t)>& at) {
    if (count == 0) co_return;
    auto sp = co_await tx_.savepoint();
    // With no savepoint nothing is inserted, since a failed insert would then take the caller's
    // changes with it.
    if (!sp) {
        ignoreNotificationError(base::Result<void>(sp.error()));
        co_return;
    }
    base::Result<void> inserted;
    if (count < copyFromRows_) {
        inserted = co_await insertNotificationArrays(deviceId, count, at);
    } else {
        inserted = co_await copyNotifications(deviceId, count, at);
    }
    if (inserted) {
        // Reached only when all count rows went in; a failed insert reports none.
        notificationsWritten(tx_, count);
        auto released = co_await sp->release();
        ignoreNotificationError(released);
        co_return;
    }
    // Even when this rollback fails, the savepoint counts as abandoned and the transaction
    // rolls back to it before its next statement.
    auto rolledBack = co_await sp->rollback();
    (void)rolledBack;
    ignoreNotificationError(inserted);
}

asio::awaitable<base::Result<void>> BatchWriter::insertNotificationArrays(
    std::string_view deviceId, std::size_t count, const std::function<Notice(std::size_t)>& at) {
    const Runs runs = splitByBytes(count, kRunBytes, [&](std::size_t k) {
        // at is called twice for each k on this path, here for the size and again when the run is
        // built, so it must give the same notice both times.
        const Notice n = at(k);
        return n.entityId.size() + n.listId.size() + 96;
    });
    const BuildRun build = [&](std::size_t b, std::size_t e) {
        ArrayText id, event, entity, entityId, list;
        for (std::size_t k = b; k < e; ++k) {
            const Notice n = at(k);
            id.text(notificationID());
            event.text(n.eventType);
            entity.text(n.entityType);
            entityId.text(n.entityId);
            list.text(n.listId);
        }
        Params p;
        // A missing device is sent as NULL, not as an empty string.
        if (deviceId.empty()) {
            p.addNull();
        } else {
            p.add(deviceId);
        }
        // The device is $1, so the arrays must follow in the order $2 to $6 that the statement
        // unnests.
        p.add(id.finish()).add(event.finish()).add(entity.finish()).add(entityId.finish());
        p.add(list.finish());
        return p;
    };
    auto inserted = co_await execRuns(tx_, kInsertNotifications, runs, build);
    if (!inserted) co_return inserted.error();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> BatchWriter::copyNotifications(
    std::string_view deviceId, std::size_t count, const std::function<Notice(std::size_t)>& at) {
    std::size_t next = 0;
    const postgres::CopyChunks chunks = [&](std::string& out) {
        CopyText row(out);
        for (; next < count && out.size() < kCopyChunkBytes; ++next) {
            const Notice n = at(next);
            row.text(notificationID());
            // Empty values become NULL here as they do through NULLIF and addNull on the array
            // path, so both paths store equal rows.
            row.textOrNull(deviceId);
            row.text(n.eventType);
            row.text(n.entityType);
            row.textOrNull(n.entityId);
            row.textOrNull(n.listId);
            row.endRow();
        }
        return next < count;
    };
    // Goes straight into the notifications table without a stage, so it needs no creation or
    // clearing step.
    auto inserted = co_await tx_.copyIn(kCopyNotifications, chunks);
    if (!inserted) co_return inserted.error();
    co_return base::Result<void>{};
}

}  // namespace wgk::store
