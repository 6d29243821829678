#include "sync/apply.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "postgres/params.hpp"
#include "postgres/rows.hpp"
#include "store/notifications.hpp"
#include "sync/detail/array_text.hpp"
#include "sync/timestamps.hpp"

namespace wgk::sync {

void writeJSONValue(json::Writer& w, const OrphanValue& o) {
    w.beginObject();
    w.key("id");
    w.string(o.id);
    w.key("itemId");
    w.string(o.itemId);
    w.key("fieldId");
    w.string(o.fieldId);
    w.key("reason");
    w.string(o.reason);
    w.endObject();
}

namespace {

// How a request becomes a few statements per kind of record, with the outcome of applying
// its records one by one:
//   1. insert the first record of every id that is new (ON CONFLICT DO NOTHING RETURNING id):
//      that is what the one-by-one upsert of that record does, and the new rows are locked;
//   2. lock and read the stored version of every other id (FOR UPDATE, in one fixed order so
//      concurrent syncs do not deadlock);
//   3. replay the records in request order in memory against those versions: which ones win,
//      their notifications and cascades;
//   4. write each id's final state once, still guarded by last-write-wins;
//   5. cascade the applied deletions set-based.
// Each kind is read only after the kinds before it were written and cascaded, as the one-by-one
// order requires (a list deletion changes the fields the field phase then reads).

using detail::ArrayText;
using detail::splitByBytes;
using postgres::Params;
using postgres::Rows;
using postgres::Tx;

// Above this much parameter text a statement is split, bounding the memory one statement
// takes (its text exists three times: here, in Params and in libpq's send buffer). Requests
// up to this size, nearly all of them, take one statement per step.
constexpr std::size_t kRunBytes = 4u << 20;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

constexpr std::string_view kInsertLists =
    "INSERT INTO lists (id, name, createdat, updatedat, isdeleted)\n"
    "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[], $5::integer[])\n"
    "ON CONFLICT (id) DO NOTHING\n"
    "RETURNING id";
constexpr std::string_view kLockLists =
    "SELECT id, updatedat, '', '', isdeleted FROM lists WHERE id = ANY($1::text[])\n"
    "ORDER BY id COLLATE \"C\" FOR UPDATE";
constexpr std::string_view kUpdateLists =
    "UPDATE lists SET name = s.name, updatedat = s.updatedat, isdeleted = s.isdeleted\n"
    "FROM unnest($1::text[], $2::text[], $3::bigint[], $4::integer[])\n"
    "AS s(id, name, updatedat, isdeleted)\n"
    "WHERE lists.id = s.id AND s.updatedat >= lists.updatedat";
constexpr std::string_view kCascadeListFields =
    "UPDATE fields SET isdeleted = 1, updatedat = c.at\n"
    "FROM unnest($1::text[], $2::bigint[]) AS c(listid, at)\n"
    "WHERE fields.listid = c.listid";
constexpr std::string_view kCascadeListItems =
    "UPDATE items SET isdeleted = 1, updatedat = c.at\n"
    "FROM unnest($1::text[], $2::bigint[]) AS c(listid, at)\n"
    "WHERE items.listid = c.listid";
constexpr std::string_view kDeleteListValues =
    "DELETE FROM item_values WHERE itemid IN (SELECT id FROM items WHERE listid = ANY($1::text[]))";

constexpr std::string_view kInsertFields =
    "INSERT INTO fields\n"
    "(id, name, fieldtype, fieldoptions, alignment, listid, \"order\", createdat, updatedat, "
    "isdeleted)\n"
    "SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], "
    "$6::text[], $7::bigint[], $8::bigint[], $9::bigint[], $10::integer[])\n"
    "ON CONFLICT (id) DO NOTHING\n"
    "RETURNING id";
constexpr std::string_view kLockFields =
    "SELECT id, updatedat, listid, '', isdeleted FROM fields WHERE id = ANY($1::text[])\n"
    "ORDER BY id COLLATE \"C\" FOR UPDATE";
constexpr std::string_view kCountLiveFields =
    "SELECT listid, count(*) FROM fields WHERE listid = ANY($1::text[]) AND isdeleted = 0\n"
    "GROUP BY listid";
constexpr std::string_view kUpdateFields =
    "UPDATE fields SET name = s.name, fieldtype = s.fieldtype, fieldoptions = s.fieldoptions,\n"
    "alignment = s.alignment, \"order\" = s.ord, updatedat = s.updatedat, isdeleted = s.isdeleted\n"
    "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::bigint[], "
    "$7::bigint[], $8::integer[])\n"
    "AS s(id, name, fieldtype, fieldoptions, alignment, ord, updatedat, isdeleted)\n"
    "WHERE fields.id = s.id AND s.updatedat >= fields.updatedat";
constexpr std::string_view kDeleteFieldValues =
    "DELETE FROM item_values WHERE fieldid = ANY($1::text[])";

constexpr std::string_view kInsertItems =
    "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\n"
    "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[], $5::integer[])\n"
    "ON CONFLICT (id) DO NOTHING\n"
    "RETURNING id";
constexpr std::string_view kLockItems =
    "SELECT id, updatedat, '', '', isdeleted FROM items WHERE id = ANY($1::text[])\n"
    "ORDER BY id COLLATE \"C\" FOR UPDATE";
constexpr std::string_view kUpdateItems =
    "UPDATE items SET updatedat = s.updatedat, isdeleted = s.isdeleted\n"
    "FROM unnest($1::text[], $2::bigint[], $3::integer[]) AS s(id, updatedat, isdeleted)\n"
    "WHERE items.id = s.id AND s.updatedat >= items.updatedat";
constexpr std::string_view kDeleteItemValues =
    "DELETE FROM item_values WHERE itemid = ANY($1::text[])";

constexpr std::string_view kFieldReferences =
    "SELECT id, listid FROM fields WHERE id = ANY($1::text[])";
constexpr std::string_view kItemReferences = "SELECT id FROM items WHERE id = ANY($1::text[])";
constexpr std::string_view kInsertStubItems =
    "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\n"
    "SELECT id, listid, at, at, 0 FROM unnest($1::text[], $2::text[], $3::bigint[])\n"
    "AS s(id, listid, at)\n"
    "ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kInsertStubItem =
    "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\n"
    "VALUES ($1, $2, $3, $3, 0)\n"
    "ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kInsertValues =
    "INSERT INTO item_values (id, itemid, fieldid, value, updatedat)\n"
    "SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::bigint[])\n"
    "ON CONFLICT (id) DO NOTHING\n"
    "RETURNING id";
constexpr std::string_view kLockValues =
    "SELECT id, updatedat, itemid, fieldid, 0 FROM item_values WHERE id = ANY($1::text[])\n"
    "ORDER BY id COLLATE \"C\" FOR UPDATE";
constexpr std::string_view kUpdateValues =
    "UPDATE item_values SET value = s.value, updatedat = s.updatedat\n"
    "FROM unnest($1::text[], $2::text[], $3::bigint[]) AS s(id, value, updatedat)\n"
    "WHERE item_values.id = s.id AND s.updatedat >= item_values.updatedat";

constexpr std::string_view kInsertNotifications =
    "INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, entityid, listid, "
    "createdat)\n"
    "SELECT n.id, $1::text, n.eventtype, n.entitytype, NULLIF(n.entityid, ''), "
    "NULLIF(n.listid, ''), n.createdat\n"
    "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::bigint[])\n"
    "AS n(id, eventtype, entitytype, entityid, listid, createdat)";

using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
using BuildRun = std::function<Params(std::size_t, std::size_t)>;
// Builds the parameters for the records at these indexes.
using BuildRows = std::function<Params(std::span<const std::size_t>)>;

// Runs sql once per run, with the parameters build makes for it just before it is sent.
asio::awaitable<base::Result<std::vector<Rows>>> execRuns(Tx& tx,
                                                          std::string_view sql,
                                                          const Runs& runs,
                                                          const BuildRun& build) {
    std::vector<Rows> out;
    out.reserve(runs.size());
    for (const auto& run : runs) {
        const Params params = build(run.first, run.second);
        auto rows = co_await tx.exec(sql, params);
        if (!rows) co_return rows.error();
        out.push_back(std::move(*rows));
    }
    co_return out;
}

std::int64_t affected(const std::vector<Rows>& results) {
    std::int64_t n = 0;
    for (const auto& r : results) n += r.affected();
    return n;
}

base::Error raceError() {
    return base::Error(base::Errc::kDatabase,
                       "rows of this sync changed outside its locks; the sync can be retried");
}

// One notification row; a phase makes them from its applied records only when it records
// them, so a large request holds no second copy of its records for them.
struct Notice {
    std::string_view eventType;
    std::string_view entityType;
    std::string_view entityId;
    std::string_view listId;
    std::int64_t createdAt;
};
using NoticeAt = std::function<Notice(std::size_t)>;

// One id of one kind while its records are replayed.
struct RowState {
    std::size_t first = kNone;  // its first record
    bool inserted = false;      // inserted by step 1, with its first record
    bool found = false;         // read (and locked) in step 2
    std::int64_t updatedAt = 0;
    bool isDeleted = false;
    std::string_view ref1;     // fields: stored listid; values: stored itemid
    std::string_view ref2;     // values: stored fieldid
    std::size_t last = kNone;  // the last applied record
    // Whether the table already holds the last applied record (the one step 1 inserted).
    bool exists() const { return found || (inserted && last != kNone); }
    bool needsWrite() const { return last != kNone && !(inserted && last == first); }
};

// The distinct ids of one kind's records, in id byte order (states[k] is the k-th id). Sorting
// rather than hashing keeps a request of hundreds of thousands of records small in memory.
struct Distinct {
    std::vector<RowState> states;
    std::vector<std::size_t> ofRecord;  // state of each record
    std::vector<std::size_t> sorted;    // 0, 1, ...: the order statements send the ids in

    template <class R>
    std::size_t find(const std::vector<R>& records, std::string_view id) const {
        auto it = std::lower_bound(
            states.begin(), states.end(), id, [&](const RowState& s, std::string_view key) {
                return records[s.first].id < key;
            });
        if (it == states.end() || records[it->first].id != id) return kNone;
        return static_cast<std::size_t>(it - states.begin());
    }
};

template <class R>
Distinct distinctIds(const std::vector<R>& records, const std::vector<bool>* skip = nullptr) {
    std::vector<std::uint32_t> order;
    order.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (skip == nullptr || !(*skip)[i]) order.push_back(static_cast<std::uint32_t>(i));
    }
    // Stable, so the first record of each id comes first within its group.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return records[a].id < records[b].id;
    });
    Distinct d;
    d.ofRecord.assign(records.size(), kNone);
    for (const std::uint32_t i : order) {
        if (d.states.empty() || records[d.states.back().first].id != records[i].id) {
            d.states.emplace_back();
            d.states.back().first = i;
        }
        d.ofRecord[i] = d.states.size() - 1;
    }
    d.sorted.resize(d.states.size());
    std::iota(d.sorted.begin(), d.sorted.end(), std::size_t{0});
    return d;
}

class Applier {
public:
    Applier(Tx& tx, const SyncBatch& batch, const SyncRequest& req)
        : tx_(tx), batch_(batch), req_(req) {}

    asio::awaitable<base::Result<void>> applyLists();
    asio::awaitable<base::Result<void>> applyFields();
    asio::awaitable<base::Result<void>> applyItems();
    asio::awaitable<base::Result<std::vector<OrphanValue>>> applyValues();
    /// One notification per applied record (`at` gives the k-th of `count`), inserted in one
    /// savepoint: a failure loses these notifications, never the changes.
    asio::awaitable<void> recordNotifications(std::size_t count, const NoticeAt& at);

    /// Records applied so far: each phase notifies exactly its applied records.
    std::size_t applied() const { return applied_; }

private:
    std::size_t applied_ = 0;

    std::string_view eventFor(bool isDeleted) const {
        if (isDeleted) return "deleted";
        return batch_.initialSync ? "created" : "updated";
    }

    // Steps 1 and 2 for one kind: marks new ids inserted, reads the stored version of the
    // others into their states and keeps the rows the views point into.
    template <class R>
    asio::awaitable<base::Result<void>> insertAndLock(
        const std::vector<R>& records,
        Distinct& d,
        std::string_view insertSql,
        const BuildRun& buildInsert,
        const std::function<std::size_t(const R&)>& bytes,
        std::string_view lockSql);

    // The write after the replay: the final state of every id it changed, taken from the
    // record that holds it. Each one must be updated, or another writer got in between.
    template <class R>
    asio::awaitable<base::Result<void>> updateChanged(
        const std::vector<R>& records,
        const Distinct& d,
        std::string_view sql,
        const std::function<std::size_t(const R&)>& bytes,
        const BuildRows& build);

    asio::awaitable<base::Result<void>> execIds(std::string_view sql,
                                                const std::vector<std::string_view>& ids);
    asio::awaitable<base::Result<void>> execIdsAt(
        std::string_view sql, const std::vector<std::pair<std::string_view, std::int64_t>>& at);
    asio::awaitable<base::Result<std::unordered_set<std::string_view>>> insertStubs(
        const std::vector<std::pair<std::string_view, std::size_t>>& stubs,
        const std::vector<std::string_view>& stubLists,
        const std::vector<std::int64_t>& times);

    Tx& tx_;
    const SyncBatch& batch_;
    const SyncRequest& req_;
    std::vector<Rows> keep_;  // rows whose text the current phase's states point into
};

template <class R>
asio::awaitable<base::Result<void>> Applier::updateChanged(
    const std::vector<R>& records,
    const Distinct& d,
    std::string_view sql,
    const std::function<std::size_t(const R&)>& bytes,
    const BuildRows& build) {
    std::vector<std::size_t> rows;
    for (const std::size_t s : d.sorted) {
        if (d.states[s].needsWrite()) rows.push_back(d.states[s].last);
    }
    const Runs runs = splitByBytes(
        rows.size(), kRunBytes, [&](std::size_t k) { return bytes(records[rows[k]]); });
    const BuildRun buildRun = [&](std::size_t b, std::size_t e) {
        return build(std::span<const std::size_t>(rows).subspan(b, e - b));
    };
    auto written = co_await execRuns(tx_, sql, runs, buildRun);
    if (!written) co_return written.error();
    if (affected(*written) != static_cast<std::int64_t>(rows.size())) co_return raceError();
    co_return base::Result<void>{};
}

template <class R>
asio::awaitable<base::Result<void>> Applier::insertAndLock(
    const std::vector<R>& records,
    Distinct& d,
    std::string_view insertSql,
    const BuildRun& buildInsert,
    const std::function<std::size_t(const R&)>& bytes,
    std::string_view lockSql) {
    keep_.clear();
    const auto& sorted = d.sorted;
    const Runs insertRuns = splitByBytes(sorted.size(), kRunBytes, [&](std::size_t k) {
        return bytes(records[d.states[sorted[k]].first]);
    });
    auto inserted = co_await execRuns(tx_, insertSql, insertRuns, buildInsert);
    if (!inserted) co_return inserted.error();
    std::size_t newCount = 0;
    for (const Rows& rows : *inserted) {
        for (int i = 0; i < rows.size(); ++i) {
            const std::size_t s = d.find(records, rows.text(i, 0));
            if (s == kNone) co_return raceError();
            d.states[s].inserted = true;
            ++newCount;
        }
    }
    if (newCount == sorted.size()) co_return base::Result<void>{};

    std::vector<std::size_t> existing;
    existing.reserve(sorted.size() - newCount);
    for (const std::size_t s : sorted) {
        if (!d.states[s].inserted) existing.push_back(s);
    }
    const Runs lockRuns = splitByBytes(existing.size(), kRunBytes, [&](std::size_t k) {
        return records[d.states[existing[k]].first].id.size() + 4;
    });
    const BuildRun buildLock = [&](std::size_t b, std::size_t e) {
        ArrayText ids;
        for (std::size_t k = b; k < e; ++k) ids.text(records[d.states[existing[k]].first].id);
        Params p;
        p.add(ids.finish());
        return p;
    };
    auto locked = co_await execRuns(tx_, lockSql, lockRuns, buildLock);
    if (!locked) co_return locked.error();
    std::size_t foundCount = 0;
    for (Rows& rows : *locked) {
        for (int i = 0; i < rows.size(); ++i) {
            const std::size_t state = d.find(records, rows.text(i, 0));
            if (state == kNone) co_return raceError();
            RowState& s = d.states[state];
            auto at = rows.int64(i, 1);
            if (!at) co_return at.error();
            auto deleted = rows.int64(i, 4);
            if (!deleted) co_return deleted.error();
            s.found = true;
            s.updatedAt = *at;
            s.isDeleted = *deleted != 0;
            s.ref1 = rows.text(i, 2);
            s.ref2 = rows.text(i, 3);
            ++foundCount;
        }
        keep_.push_back(std::move(rows));
    }
    // Lists, fields and items are never removed, but a value can be, by a concurrent cascade
    // between the two steps.
    if (foundCount != existing.size()) co_return raceError();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Applier::execIds(std::string_view sql,
                                                     const std::vector<std::string_view>& ids) {
    if (ids.empty()) co_return base::Result<void>{};
    const Runs runs =
        splitByBytes(ids.size(), kRunBytes, [&](std::size_t k) { return ids[k].size() + 4; });
    const BuildRun build = [&](std::size_t b, std::size_t e) {
        ArrayText a;
        for (std::size_t k = b; k < e; ++k) a.text(ids[k]);
        Params p;
        p.add(a.finish());
        return p;
    };
    auto r = co_await execRuns(tx_, sql, runs, build);
    if (!r) co_return r.error();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Applier::execIdsAt(
    std::string_view sql, const std::vector<std::pair<std::string_view, std::int64_t>>& at) {
    if (at.empty()) co_return base::Result<void>{};
    const Runs runs =
        splitByBytes(at.size(), kRunBytes, [&](std::size_t k) { return at[k].first.size() + 24; });
    const BuildRun build = [&](std::size_t b, std::size_t e) {
        ArrayText ids;
        ArrayText times;
        for (std::size_t k = b; k < e; ++k) {
            ids.text(at[k].first);
            times.integer(at[k].second);
        }
        Params p;
        p.add(ids.finish()).add(times.finish());
        return p;
    };
    auto r = co_await execRuns(tx_, sql, runs, build);
    if (!r) co_return r.error();
    co_return base::Result<void>{};
}

// The last applied cascade time per id, in the order the ids were first cascaded.
class CascadeTimes {
public:
    void set(std::string_view id, std::int64_t at) {
        auto [it, added] = index_.try_emplace(id, entries_.size());
        if (added) {
            entries_.emplace_back(id, at);
        } else {
            entries_[it->second].second = at;
        }
    }
    const std::vector<std::pair<std::string_view, std::int64_t>>& entries() const {
        return entries_;
    }
    std::vector<std::string_view> ids() const {
        std::vector<std::string_view> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) out.push_back(e.first);
        return out;
    }

private:
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<std::pair<std::string_view, std::int64_t>> entries_;
};

struct Times {
    std::int64_t created;
    std::int64_t updated;
};

template <class R>
std::vector<Times> normaliseAll(const std::vector<R>& records, std::int64_t now) {
    std::vector<Times> out;
    out.reserve(records.size());
    for (const R& r : records) {
        const auto [c, u] = normalizeEntityTimestamps(r.createdAt, r.updatedAt, now);
        out.push_back(Times{c, u});
    }
    return out;
}

// Decides whether record i wins against its id's current state, as the upsert's
// "EXCLUDED.updatedat >= stored.updatedat" would, and moves the state on when it does.
bool replay(RowState& s, std::size_t i, std::int64_t updatedAt, bool isDeleted) {
    if (s.exists() && updatedAt < s.updatedAt) return false;
    s.updatedAt = updatedAt;
    s.isDeleted = isDeleted;
    s.last = i;
    return true;
}

asio::awaitable<base::Result<void>> Applier::applyLists() {
    const auto& lists = req_.lists;
    if (lists.empty()) co_return base::Result<void>{};
    const std::vector<Times> times = normaliseAll(lists, batch_.now);
    Distinct d = distinctIds(lists);

    const BuildRun buildInsert = [&](std::size_t b, std::size_t e) {
        ArrayText id, name, created, updated, deleted;
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t i = d.states[d.sorted[k]].first;
            id.text(lists[i].id);
            name.text(lists[i].name);
            created.integer(times[i].created);
            updated.integer(times[i].updated);
            deleted.integer(lists[i].isDeleted ? 1 : 0);
        }
        Params p;
        p.add(id.finish()).add(name.finish()).add(created.finish()).add(updated.finish());
        p.add(deleted.finish());
        return p;
    };
    const std::function<std::size_t(const SyncList&)> bytes = [](const SyncList& l) {
        return l.id.size() + l.name.size() + 56;
    };
    auto locked = co_await insertAndLock(lists, d, kInsertLists, buildInsert, bytes, kLockLists);
    if (!locked) co_return locked.error();

    CascadeTimes cascades;
    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const SyncList& l = lists[i];
        if (!replay(d.states[d.ofRecord[i]], i, times[i].updated, l.isDeleted)) continue;
        applied.push_back(i);
        if (l.isDeleted) cascades.set(l.id, times[i].updated);
    }

    const BuildRows buildUpdate = [&](std::span<const std::size_t> rows) {
        ArrayText id, name, updated, deleted;
        for (const std::size_t i : rows) {
            id.text(lists[i].id);
            name.text(lists[i].name);
            updated.integer(times[i].updated);
            deleted.integer(lists[i].isDeleted ? 1 : 0);
        }
        Params p;
        p.add(id.finish()).add(name.finish()).add(updated.finish()).add(deleted.finish());
        return p;
    };
    auto written = co_await updateChanged(lists, d, kUpdateLists, bytes, buildUpdate);
    if (!written) co_return written.error();

    if (auto r = co_await execIdsAt(kCascadeListFields, cascades.entries()); !r) co_return r;
    if (auto r = co_await execIdsAt(kCascadeListItems, cascades.entries()); !r) co_return r;
    const std::vector<std::string_view> cascaded = cascades.ids();
    if (auto r = co_await execIds(kDeleteListValues, cascaded); !r) co_return r;
    const NoticeAt at = [&](std::size_t k) {
        const SyncList& l = lists[applied[k]];
        return Notice{eventFor(l.isDeleted), "list", l.id, l.id, times[applied[k]].updated};
    };
    co_await recordNotifications(applied.size(), at);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Applier::applyFields() {
    const auto& fields = req_.fields;
    if (fields.empty()) co_return base::Result<void>{};
    const std::vector<Times> times = normaliseAll(fields, batch_.now);
    Distinct d = distinctIds(fields);
    const auto typeOf = [](const SyncField& f) {
        return f.fieldType.empty() ? std::string_view("TEXT") : f.fieldType;
    };
    const auto alignmentOf = [](const SyncField& f) {
        return f.alignment.empty() ? std::string_view("start") : f.alignment;
    };

    const BuildRun buildInsert = [&](std::size_t b, std::size_t e) {
        ArrayText id, name, type, options, alignment, list, order, created, updated, deleted;
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t i = d.states[d.sorted[k]].first;
            const SyncField& f = fields[i];
            id.text(f.id);
            name.text(f.name);
            type.text(typeOf(f));
            options.text(f.fieldOptions);
            alignment.text(alignmentOf(f));
            list.text(f.listId);
            order.integer(f.order);
            created.integer(times[i].created);
            updated.integer(times[i].updated);
            deleted.integer(f.isDeleted ? 1 : 0);
        }
        Params p;
        p.add(id.finish()).add(name.finish()).add(type.finish()).add(options.finish());
        p.add(alignment.finish()).add(list.finish()).add(order.finish()).add(created.finish());
        p.add(updated.finish()).add(deleted.finish());
        return p;
    };
    const std::function<std::size_t(const SyncField&)> bytes = [](const SyncField& f) {
        return f.id.size() + f.name.size() + f.fieldType.size() + f.fieldOptions.size() +
               f.alignment.size() + f.listId.size() + 100;
    };
    auto locked = co_await insertAndLock(fields, d, kInsertFields, buildInsert, bytes, kLockFields);
    if (!locked) co_return locked.error();

    // A field deletion also deletes its list's items when it leaves the list without a live
    // field, counted at that moment of the one-by-one order. The replay notes every change of
    // a field's liveness and every such check; the counts they start from are read below.
    struct Step {
        std::string_view listId;
        int delta;        // a liveness change of a field of listId
        std::int64_t at;  // for a check: the deletion time
        bool check;
    };
    std::vector<Step> steps;
    std::vector<std::string_view> deletedFields;
    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const SyncField& f = fields[i];
        RowState& s = d.states[d.ofRecord[i]];
        const bool wasLive = s.exists() && !s.isDeleted;
        if (!replay(s, i, times[i].updated, f.isDeleted)) continue;
        applied.push_back(i);
        // A field keeps the list it was first stored with.
        const std::string_view storedList = s.found ? s.ref1 : fields[s.first].listId;
        if (wasLive == f.isDeleted) steps.push_back({storedList, f.isDeleted ? -1 : 1, 0, false});
        if (f.isDeleted) {
            steps.push_back({f.listId, 0, times[i].updated, true});
            deletedFields.push_back(f.id);
        }
    }

    CascadeTimes itemCascades;
    if (!deletedFields.empty()) {
        std::unordered_map<std::string_view, std::int64_t> live;
        std::vector<std::string_view> checked;
        for (const Step& st : steps) {
            if (st.check && live.try_emplace(st.listId, 0).second) checked.push_back(st.listId);
        }
        Params p;
        ArrayText ids;
        for (const auto id : checked) ids.text(id);
        p.add(ids.finish());
        auto counts = co_await tx_.exec(kCountLiveFields, p);
        if (!counts) co_return counts.error();
        for (int r = 0; r < counts->size(); ++r) {
            auto n = counts->int64(r, 1);
            if (!n) co_return n.error();
            live[counts->text(r, 0)] = *n;
        }
        // The counts include the new fields that step 1 inserted; the replay adds them back
        // at their first record.
        for (const RowState& s : d.states) {
            if (!s.inserted || fields[s.first].isDeleted) continue;
            if (auto it = live.find(fields[s.first].listId); it != live.end()) --it->second;
        }
        for (const Step& st : steps) {
            auto it = live.find(st.listId);
            if (it == live.end()) continue;
            if (!st.check) {
                it->second += st.delta;
            } else if (it->second <= 0) {
                itemCascades.set(st.listId, st.at);
            }
        }
    }

    const BuildRows buildUpdate = [&](std::span<const std::size_t> rows) {
        ArrayText id, name, type, options, alignment, order, updated, deleted;
        for (const std::size_t i : rows) {
            const SyncField& f = fields[i];
            id.text(f.id);
            name.text(f.name);
            type.text(typeOf(f));
            options.text(f.fieldOptions);
            alignment.text(alignmentOf(f));
            order.integer(f.order);
            updated.integer(times[i].updated);
            deleted.integer(f.isDeleted ? 1 : 0);
        }
        Params p;
        p.add(id.finish()).add(name.finish()).add(type.finish()).add(options.finish());
        p.add(alignment.finish()).add(order.finish()).add(updated.finish()).add(deleted.finish());
        return p;
    };
    auto written = co_await updateChanged(fields, d, kUpdateFields, bytes, buildUpdate);
    if (!written) co_return written.error();

    if (auto r = co_await execIds(kDeleteFieldValues, deletedFields); !r) co_return r;
    if (auto r = co_await execIdsAt(kCascadeListItems, itemCascades.entries()); !r) co_return r;
    const std::vector<std::string_view> emptied = itemCascades.ids();
    if (auto r = co_await execIds(kDeleteListValues, emptied); !r) co_return r;
    const NoticeAt at = [&](std::size_t k) {
        const SyncField& f = fields[applied[k]];
        return Notice{eventFor(f.isDeleted), "field", f.id, f.listId, times[applied[k]].updated};
    };
    co_await recordNotifications(applied.size(), at);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Applier::applyItems() {
    const auto& items = req_.items;
    if (items.empty()) co_return base::Result<void>{};
    const std::vector<Times> times = normaliseAll(items, batch_.now);
    Distinct d = distinctIds(items);

    const BuildRun buildInsert = [&](std::size_t b, std::size_t e) {
        ArrayText id, list, created, updated, deleted;
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t i = d.states[d.sorted[k]].first;
            id.text(items[i].id);
            list.text(items[i].listId);
            created.integer(times[i].created);
            updated.integer(times[i].updated);
            deleted.integer(items[i].isDeleted ? 1 : 0);
        }
        Params p;
        p.add(id.finish()).add(list.finish()).add(created.finish()).add(updated.finish());
        p.add(deleted.finish());
        return p;
    };
    const std::function<std::size_t(const SyncItem&)> bytes = [](const SyncItem& it) {
        return it.id.size() + it.listId.size() + 56;
    };
    auto locked = co_await insertAndLock(items, d, kInsertItems, buildInsert, bytes, kLockItems);
    if (!locked) co_return locked.error();

    std::vector<std::string_view> deletedItems;
    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const SyncItem& it = items[i];
        if (!replay(d.states[d.ofRecord[i]], i, times[i].updated, it.isDeleted)) continue;
        applied.push_back(i);
        if (it.isDeleted) deletedItems.push_back(it.id);
    }

    const BuildRows buildUpdate = [&](std::span<const std::size_t> rows) {
        ArrayText id, updated, deleted;
        for (const std::size_t i : rows) {
            id.text(items[i].id);
            updated.integer(times[i].updated);
            deleted.integer(items[i].isDeleted ? 1 : 0);
        }
        Params p;
        p.add(id.finish()).add(updated.finish()).add(deleted.finish());
        return p;
    };
    auto written = co_await updateChanged(items, d, kUpdateItems, bytes, buildUpdate);
    if (!written) co_return written.error();

    if (auto r = co_await execIds(kDeleteItemValues, deletedItems); !r) co_return r;
    const NoticeAt at = [&](std::size_t k) {
        const SyncItem& it = items[applied[k]];
        return Notice{eventFor(it.isDeleted), "item", it.id, it.listId, times[applied[k]].updated};
    };
    co_await recordNotifications(applied.size(), at);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::unordered_set<std::string_view>>> Applier::insertStubs(
    const std::vector<std::pair<std::string_view, std::size_t>>& stubs,
    const std::vector<std::string_view>& stubLists,
    const std::vector<std::int64_t>& times) {
    std::unordered_set<std::string_view> failed;
    if (stubs.empty()) co_return failed;
    const Runs runs = splitByBytes(stubs.size(), kRunBytes, [&](std::size_t k) {
        return stubs[k].first.size() + stubLists[k].size() + 32;
    });
    const BuildRun build = [&](std::size_t b, std::size_t e) {
        ArrayText id, list, at;
        for (std::size_t k = b; k < e; ++k) {
            id.text(stubs[k].first);
            list.text(stubLists[k]);
            at.integer(times[stubs[k].second]);
        }
        Params p;
        p.add(id.finish()).add(list.finish()).add(at.finish());
        return p;
    };
    // A failed stub must not undo the rest of the sync, so the batch runs in a savepoint; when
    // it fails, each stub is tried alone to find the ones that cannot be inserted.
    auto batch = co_await tx_.savepoint();
    if (!batch) co_return batch.error();
    auto inserted = co_await execRuns(tx_, kInsertStubItems, runs, build);
    if (inserted) {
        auto released = co_await batch->release();
        if (!released) co_return released.error();
        co_return failed;
    }
    auto rolledBack = co_await batch->rollback();
    if (!rolledBack) co_return rolledBack.error();
    for (std::size_t k = 0; k < stubs.size(); ++k) {
        auto one = co_await tx_.savepoint();
        if (!one) co_return one.error();
        Params p;
        p.add(stubs[k].first).add(stubLists[k]).add(times[stubs[k].second]);
        auto r = co_await tx_.exec(kInsertStubItem, p);
        if (r) {
            auto released = co_await one->release();
            if (!released) co_return released.error();
            continue;
        }
        failed.insert(stubs[k].first);
        auto undone = co_await one->rollback();
        if (!undone) co_return undone.error();
    }
    co_return failed;
}

asio::awaitable<base::Result<std::vector<OrphanValue>>> Applier::applyValues() {
    const auto& values = req_.itemValues;
    std::vector<OrphanValue> orphans;
    if (values.empty()) co_return orphans;
    std::vector<std::int64_t> times;
    times.reserve(values.size());
    for (const SyncValue& v : values) {
        times.push_back(normalizeTimestamp(v.updatedAt, batch_.now, batch_.now));
    }

    // The references of all values at once; neither lookup looks at isdeleted.
    std::vector<std::string_view> fieldIds;
    std::vector<std::string_view> itemIds;
    {
        std::unordered_set<std::string_view> seenFields;
        std::unordered_set<std::string_view> seenItems;
        for (const SyncValue& v : values) {
            if (seenFields.insert(v.fieldId).second) fieldIds.push_back(v.fieldId);
            if (seenItems.insert(v.itemId).second) itemIds.push_back(v.itemId);
        }
    }
    const Runs fieldRuns = splitByBytes(
        fieldIds.size(), kRunBytes, [&](std::size_t k) { return fieldIds[k].size() + 4; });
    const BuildRun buildFieldRefs = [&](std::size_t b, std::size_t e) {
        ArrayText a;
        for (std::size_t k = b; k < e; ++k) a.text(fieldIds[k]);
        Params p;
        p.add(a.finish());
        return p;
    };
    auto fieldRows = co_await execRuns(tx_, kFieldReferences, fieldRuns, buildFieldRefs);
    if (!fieldRows) co_return fieldRows.error();
    std::unordered_map<std::string_view, std::string_view> fieldList;
    for (const Rows& rows : *fieldRows) {
        for (int i = 0; i < rows.size(); ++i) fieldList.emplace(rows.text(i, 0), rows.text(i, 1));
    }
    const Runs itemRuns = splitByBytes(
        itemIds.size(), kRunBytes, [&](std::size_t k) { return itemIds[k].size() + 4; });
    const BuildRun buildItemRefs = [&](std::size_t b, std::size_t e) {
        ArrayText a;
        for (std::size_t k = b; k < e; ++k) a.text(itemIds[k]);
        Params p;
        p.add(a.finish());
        return p;
    };
    auto itemRows = co_await execRuns(tx_, kItemReferences, itemRuns, buildItemRefs);
    if (!itemRows) co_return itemRows.error();
    std::unordered_set<std::string_view> knownItems;
    for (const Rows& rows : *itemRows) {
        for (int i = 0; i < rows.size(); ++i) knownItems.insert(rows.text(i, 0));
    }

    // A value of a missing item makes a live stub item in its field's list, with the value's
    // time; only the first such value of an item does.
    std::vector<std::string_view> listOf(values.size());
    std::vector<bool> missingField(values.size(), false);
    std::vector<std::pair<std::string_view, std::size_t>> stubs;
    std::vector<std::string_view> stubLists;
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto f = fieldList.find(values[i].fieldId);
        if (f == fieldList.end()) {
            missingField[i] = true;
            continue;
        }
        listOf[i] = f->second;
        if (knownItems.insert(values[i].itemId).second) {
            stubs.emplace_back(values[i].itemId, i);
            stubLists.push_back(f->second);
        }
    }
    auto failedStubs = co_await insertStubs(stubs, stubLists, times);
    if (!failedStubs) co_return failedStubs.error();

    std::vector<bool> skip(values.size(), false);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char* reason = nullptr;
        if (missingField[i]) {
            reason = "missingField";
        } else if (failedStubs->contains(values[i].itemId)) {
            reason = "failedCreateStubItem";
        }
        if (reason == nullptr) continue;
        skip[i] = true;
        orphans.push_back(OrphanValue{std::string(values[i].id),
                                      std::string(values[i].itemId),
                                      std::string(values[i].fieldId),
                                      reason});
    }

    Distinct d = distinctIds(values, &skip);
    if (d.states.empty()) co_return orphans;
    const BuildRun buildInsert = [&](std::size_t b, std::size_t e) {
        ArrayText id, item, field, value, updated;
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t i = d.states[d.sorted[k]].first;
            id.text(values[i].id);
            item.text(values[i].itemId);
            field.text(values[i].fieldId);
            value.text(values[i].value);
            updated.integer(times[i]);
        }
        Params p;
        p.add(id.finish()).add(item.finish()).add(field.finish()).add(value.finish());
        p.add(updated.finish());
        return p;
    };
    const std::function<std::size_t(const SyncValue&)> bytes = [](const SyncValue& v) {
        return v.id.size() + v.itemId.size() + v.fieldId.size() + v.value.size() + 40;
    };
    auto locked = co_await insertAndLock(values, d, kInsertValues, buildInsert, bytes, kLockValues);
    if (!locked) co_return locked.error();

    std::vector<std::size_t> applied;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (skip[i]) continue;
        const SyncValue& v = values[i];
        RowState& s = d.states[d.ofRecord[i]];
        // A value id stays with the item and field it was stored with.
        const SyncValue& stored = values[s.first];
        const std::string_view itemId = s.found ? s.ref1 : stored.itemId;
        const std::string_view fieldId = s.found ? s.ref2 : stored.fieldId;
        if (s.exists() && (itemId != v.itemId || fieldId != v.fieldId)) continue;
        if (!replay(s, i, times[i], false)) continue;
        applied.push_back(i);
    }

    const BuildRows buildUpdate = [&](std::span<const std::size_t> rows) {
        ArrayText id, value, updated;
        for (const std::size_t i : rows) {
            id.text(values[i].id);
            value.text(values[i].value);
            updated.integer(times[i]);
        }
        Params p;
        p.add(id.finish()).add(value.finish()).add(updated.finish());
        return p;
    };
    auto written = co_await updateChanged(values, d, kUpdateValues, bytes, buildUpdate);
    if (!written) co_return written.error();
    const NoticeAt at = [&](std::size_t k) {
        const std::size_t i = applied[k];
        return Notice{"listContentUpdated", "value", values[i].id, listOf[i], times[i]};
    };
    co_await recordNotifications(applied.size(), at);
    co_return orphans;
}

asio::awaitable<void> Applier::recordNotifications(std::size_t count, const NoticeAt& at) {
    applied_ += count;
    if (count == 0) co_return;
    auto sp = co_await tx_.savepoint();
    if (!sp) {
        store::ignoreNotificationError(base::Result<void>(sp.error()));
        co_return;
    }
    const Runs runs = splitByBytes(count, kRunBytes, [&](std::size_t k) {
        const Notice n = at(k);
        return n.entityId.size() + n.listId.size() + 96;
    });
    const BuildRun build = [&](std::size_t b, std::size_t e) {
        ArrayText id, event, entity, entityId, list, created;
        for (std::size_t k = b; k < e; ++k) {
            const Notice n = at(k);
            id.text(store::notificationID());
            event.text(n.eventType);
            entity.text(n.entityType);
            entityId.text(n.entityId);
            list.text(n.listId);
            created.integer(n.createdAt);
        }
        Params p;
        if (batch_.deviceID.empty()) {
            p.addNull();
        } else {
            p.add(batch_.deviceID);
        }
        p.add(id.finish()).add(event.finish()).add(entity.finish()).add(entityId.finish());
        p.add(list.finish()).add(created.finish());
        return p;
    };
    auto inserted = co_await execRuns(tx_, kInsertNotifications, runs, build);
    if (inserted) {
        store::countNotificationsWritten(count);
        auto released = co_await sp->release();
        store::ignoreNotificationError(released);
        co_return;
    }
    // Even when this rollback fails, the savepoint counts as abandoned and the transaction
    // rolls back to it before its next statement.
    auto rolledBack = co_await sp->rollback();
    (void)rolledBack;
    store::ignoreNotificationError(base::Result<void>(inserted.error()));
}

}  // namespace

asio::awaitable<base::Result<std::vector<OrphanValue>>> applySyncRequest(
    postgres::Tx& tx, const SyncBatch& batch, const SyncRequest& req, std::size_t* appliedRecords) {
    Applier applier(tx, batch, req);
    if (auto r = co_await applier.applyLists(); !r) co_return base::wrap("apply lists", r.error());
    if (auto r = co_await applier.applyFields(); !r)
        co_return base::wrap("apply fields", r.error());
    if (auto r = co_await applier.applyItems(); !r) co_return base::wrap("apply items", r.error());
    auto orphans = co_await applier.applyValues();
    if (!orphans) co_return base::wrap("apply values", orphans.error());
    if (appliedRecords != nullptr) *appliedRecords = applier.applied();
    co_return std::move(*orphans);
}

}  // namespace wgk::sync
