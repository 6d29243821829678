#include "sync/apply.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "postgres/sqlstate.hpp"
#include "store/batch_writer.hpp"
#include "sync/timestamps.hpp"

namespace wgk::sync {

void writeJsonValue(json::Writer& w, const OrphanValue& o) {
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
//   2. lock and read the stored version of every other id (FOR NO KEY UPDATE, in one fixed order so
//      concurrent syncs do not deadlock);
//   3. replay the records in request order in memory against those versions: which ones win,
//      their notifications and cascades;
//   4. write each id's final state once, still guarded by last-write-wins;
//   5. cascade the applied deletions set-based.
// Steps 1 and 2 swap after a device's first sync: its records then mostly change stored rows,
// and reading those first spares the insert attempt of every one of them.
// Each kind is read only after the kinds before it were written and cascaded, as the one-by-one
// order requires (a list deletion changes the fields the field phase then reads).

using postgres::Tx;
using store::RecordTimes;

// A record's index in its kind's records of the request, or an id's state. 32 bits are plenty:
// a sync body is at most 50 MiB and a record takes at least 2 bytes of it ("{}"), so a request
// holds under 2^25 records; applySyncRequest refuses a larger one all the same.
using Index = std::uint32_t;
constexpr Index kNone = std::numeric_limits<Index>::max();

// Reported as a serialization failure, which the handler retries like one from PostgreSQL.
base::Error raceError() {
    return base::Error(base::Errc::kDatabase,
                       "rows of this sync changed outside its locks; the sync can be retried",
                       std::string(postgres::sqlstate::kSerializationFailure));
}

// One id of one kind while its records are replayed. A large sync holds one per id, so it
// keeps to 24 bytes: the references of a stored row are apart, in Distinct::stored.
struct RowState {
    std::int64_t updatedAt = 0;
    Index first = kNone;    // its first record
    Index last = kNone;     // the last applied record
    Index stored = kNone;   // its references when read (and locked) in step 2
    bool inserted = false;  // inserted by step 1, with its first record
    bool isDeleted = false;
    bool storedDeleted = false;  // stored deleted when read in step 2
    bool found() const { return stored != kNone; }
    // Whether the table already holds the last applied record (the one step 1 inserted).
    bool exists() const { return found() || (inserted && last != kNone); }
    bool needsWrite() const { return last != kNone && !(inserted && last == first); }
    // Stored deleted and live in the end: the values under it come back.
    bool revived() const { return storedDeleted && last != kNone && !isDeleted; }
};
static_assert(sizeof(RowState) <= 24);

// The references a stored row was read with in step 2.
struct StoredRefs {
    std::string_view ref1;  // fields: stored listid; values: stored itemid
    std::string_view ref2;  // values: stored fieldid
};

// The distinct ids of one kind's records, in id byte order (states[k] is the k-th id, and
// statements send the ids in that order). Sorting rather than hashing keeps a request of
// hundreds of thousands of records small in memory.
struct Distinct {
    std::vector<RowState> states;
    std::vector<Index> ofRecord;     // state of each record
    std::vector<StoredRefs> stored;  // of the states found in step 2 (none on a first sync)

    template <class R>
    Index find(const std::vector<R>& records, std::string_view id) const {
        auto it = std::lower_bound(
            states.begin(), states.end(), id, [&](const RowState& s, std::string_view key) {
                return records[s.first].id < key;
            });
        if (it == states.end() || records[it->first].id != id) return kNone;
        return static_cast<Index>(it - states.begin());
    }
    const StoredRefs& refs(const RowState& s) const { return stored[s.stored]; }
};

template <class R>
Distinct distinctIds(const std::vector<R>& records, const std::vector<bool>* skip = nullptr) {
    std::vector<Index> order;
    order.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (skip == nullptr || !(*skip)[i]) order.push_back(static_cast<Index>(i));
    }
    // Stable, so the first record of each id comes first within its group.
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) {
        return records[a].id < records[b].id;
    });
    Distinct d;
    // Sized exactly: growing by doubling would briefly hold the states one and a half times.
    std::size_t distinct = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || records[order[k - 1]].id != records[order[k]].id) ++distinct;
    }
    d.states.reserve(distinct);
    d.ofRecord.assign(records.size(), kNone);
    for (const Index i : order) {
        if (d.states.empty() || records[d.states.back().first].id != records[i].id) {
            d.states.emplace_back();
            d.states.back().first = i;
        }
        d.ofRecord[i] = static_cast<Index>(d.states.size() - 1);
    }
    return d;
}

// The values of a request placed before their phase: the list of each one's field, and those
// that go nowhere (skipped by the phase, answered as orphans).
struct ValuePlacement {
    std::unordered_map<std::string_view, std::string_view> fieldList;
    std::vector<bool> unplaced;
    std::vector<OrphanValue> orphans;
};

class Applier {
public:
    Applier(Tx& tx, const SyncBatch& batch, const SyncRequest& req)
        : writer_(tx, batch.copyFromRows), batch_(batch), req_(req) {}

    LostIds takeLost() { return std::move(lost_); }

    asio::awaitable<base::Result<void>> applyLists();
    asio::awaitable<base::Result<void>> applyFields();
    asio::awaitable<base::Result<void>> applyItems();
    asio::awaitable<base::Result<std::vector<OrphanValue>>> applyValues();

    /// Records applied so far: each phase notifies exactly its applied records.
    std::size_t applied() const { return applied_; }

private:
    std::string_view eventFor(bool isDeleted) const {
        if (isDeleted) return "deleted";
        return batch_.initialSync ? "created" : "updated";
    }

    // The phase of one kind, steps 1 to 5 and the notifications, with what sets the kind apart
    // taken from `steps` (see DefaultSteps).
    template <class Steps>
    asio::awaitable<base::Result<void>> runPhase(Steps& steps);

    // Steps 1 and 2 for one kind: marks new ids inserted and reads the stored version of the
    // others into their states (views valid until the next kind's step 2).
    template <class R>
    asio::awaitable<base::Result<void>> insertAndLock(const std::vector<R>& records,
                                                      Distinct& d,
                                                      const std::vector<RecordTimes>& times);

    // Step 1 for the states that pick() takes; gives how many were inserted.
    template <class R, class Pick>
    asio::awaitable<base::Result<std::size_t>> insertFirsts(const std::vector<R>& records,
                                                            Distinct& d,
                                                            const std::vector<RecordTimes>& times,
                                                            Pick pick);

    // Step 2 for the states that pick() takes; gives how many were found.
    template <class R, class Pick>
    asio::awaitable<base::Result<std::size_t>> lockFound(const std::vector<R>& records,
                                                         Distinct& d,
                                                         Pick pick);

    // The write after the replay: the final state of every id it changed, taken from the
    // record that holds it. Each one must be updated, or another writer got in between.
    template <class R>
    asio::awaitable<base::Result<void>> updateChanged(const std::vector<R>& records,
                                                      const Distinct& d,
                                                      const std::vector<RecordTimes>& times);

    // Reads the values' fields and items, and inserts the stub items they need.
    asio::awaitable<base::Result<ValuePlacement>> placeValues(
        const std::vector<SyncValue>& values, const std::vector<RecordTimes>& times);

    // One notification per applied record (`at` gives the k-th of `count`).
    asio::awaitable<void> recordNotifications(std::size_t count,
                                              const std::function<store::Notice(std::size_t)>& at) {
        applied_ += count;
        co_await writer_.insertNotifications(batch_.deviceID, count, at);
    }

    store::BatchWriter writer_;
    const SyncBatch& batch_;
    const SyncRequest& req_;
    std::size_t applied_ = 0;
    LostIds lost_;
};

// The ids of the states that were stored deleted and end live: their values come back.
template <class R>
std::vector<std::string_view> revivedIds(const Distinct& d, const std::vector<R>& records) {
    std::vector<std::string_view> out;
    for (const RowState& s : d.states) {
        if (s.revived()) out.push_back(records[s.first].id);
    }
    return out;
}

template <class R>
asio::awaitable<base::Result<void>> Applier::updateChanged(const std::vector<R>& records,
                                                           const Distinct& d,
                                                           const std::vector<RecordTimes>& times) {
    std::vector<Index> rows;
    for (const RowState& s : d.states) {
        if (s.needsWrite()) rows.push_back(s.last);
    }
    if (rows.empty()) co_return base::Result<void>{};
    auto written = co_await writer_.update(std::span<const R>(records),
                                           std::span<const Index>(rows),
                                           std::span<const RecordTimes>(times));
    if (!written) co_return written.error();
    if (*written != static_cast<std::int64_t>(rows.size())) co_return raceError();
    co_return base::Result<void>{};
}

template <class R, class Pick>
asio::awaitable<base::Result<std::size_t>> Applier::insertFirsts(
    const std::vector<R>& records, Distinct& d, const std::vector<RecordTimes>& times, Pick pick) {
    std::vector<Index> firsts;
    for (const RowState& s : d.states) {
        if (pick(s)) firsts.push_back(s.first);
    }
    std::size_t count = 0;
    bool unknown = false;
    const auto onInserted = [&](std::string_view id) {
        const Index s = d.find(records, id);
        if (s == kNone || !pick(d.states[s])) {
            unknown = true;
            return;
        }
        d.states[s].inserted = true;
        ++count;
    };
    const auto onAllInserted = [&] {
        for (RowState& s : d.states) {
            if (pick(s)) s.inserted = true;
        }
        count = firsts.size();
    };
    auto inserted = co_await writer_.insertNew(std::span<const R>(records),
                                               std::span<const Index>(firsts),
                                               std::span<const RecordTimes>(times),
                                               onInserted,
                                               onAllInserted);
    if (!inserted) co_return inserted.error();
    if (unknown) co_return raceError();
    co_return count;
}

template <class R, class Pick>
asio::awaitable<base::Result<std::size_t>> Applier::lockFound(const std::vector<R>& records,
                                                              Distinct& d,
                                                              Pick pick) {
    std::vector<std::string_view> ids;
    for (const RowState& s : d.states) {
        if (pick(s)) ids.push_back(records[s.first].id);
    }
    d.stored.reserve(ids.size());
    bool unknown = false;
    const auto onStored = [&](std::string_view id, const store::StoredVersion& v) {
        const Index state = d.find(records, id);
        if (state == kNone || d.states[state].found()) {
            unknown = true;
            return;
        }
        RowState& s = d.states[state];
        s.stored = static_cast<Index>(d.stored.size());
        d.stored.push_back(StoredRefs{v.ref1, v.ref2});
        s.updatedAt = v.updatedAt;
        s.isDeleted = v.isDeleted;
        s.storedDeleted = v.isDeleted;
    };
    auto locked = co_await writer_.lockStored<store::KindOf<R>>(
        std::span<const std::string_view>(ids), onStored);
    if (!locked) co_return locked.error();
    if (unknown) co_return raceError();
    co_return d.stored.size();
}

template <class R>
asio::awaitable<base::Result<void>> Applier::insertAndLock(const std::vector<R>& records,
                                                           Distinct& d,
                                                           const std::vector<RecordTimes>& times) {
    const std::size_t ids = d.states.size();
    if (batch_.initialSync) {
        auto inserted =
            co_await insertFirsts(records, d, times, [](const RowState&) { return true; });
        if (!inserted) co_return inserted.error();
        if (*inserted == ids) co_return base::Result<void>{};
        auto found = co_await lockFound(records, d, [](const RowState& s) { return !s.inserted; });
        if (!found) co_return found.error();
        // Lists, fields and items are never removed, but a value can be, by a concurrent
        // cascade between the two steps.
        if (*found != ids - *inserted) co_return raceError();
        co_return base::Result<void>{};
    }
    auto found = co_await lockFound(records, d, [](const RowState&) { return true; });
    if (!found) co_return found.error();
    if (*found == ids) co_return base::Result<void>{};
    auto inserted =
        co_await insertFirsts(records, d, times, [](const RowState& s) { return !s.found(); });
    if (!inserted) co_return inserted.error();
    // An id that was missing when read was inserted by a concurrent writer since.
    if (*inserted != ids - *found) co_return raceError();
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
    store::ListTimes entries() const { return entries_; }

private:
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<std::pair<std::string_view, std::int64_t>> entries_;
};

// Counts live fields per list as the one-by-one order meets each field deletion: a deletion
// that leaves its list without a live field also deletes the list's items. The replay notes,
// in request order, every change of a field's liveness and every deletion; count() then starts
// from the table, before the field phase writes. The table already holds step 1's new fields,
// which the one-by-one order meets only at their first record, where the replay notes each as
// a change of +1 like any other; so at a deletion
//   live(list) = live fields of the list in the table
//              - live fields step 1 inserted into the list (anywhere in the request)
//              + the changes noted before the deletion.
class LiveFieldCounter {
public:
    // A field of listId became live (+1) or stopped being live (-1).
    void noteChange(std::string_view listId, int delta) {
        steps_.push_back({listId, 0, delta, StepKind::kChange});
    }
    // The first record of a live field that step 1 inserted into listId: a change of +1.
    void noteInserted(std::string_view listId) {
        steps_.push_back({listId, 0, 1, StepKind::kInserted});
    }
    // A field of listId was deleted at `at`.
    void noteDeletion(std::string_view listId, std::int64_t at) {
        steps_.push_back({listId, at, 0, StepKind::kDeletion});
        hasDeletion_ = true;
    }

    // Reads the live-field counts of the lists that deletions name and replays the notes on
    // them; without a deletion it reads nothing.
    asio::awaitable<base::Result<void>> count(store::BatchWriter& writer);

    // The lists a deletion left without a live field, each at the last such deletion's time.
    store::ListTimes emptiedLists() const { return emptied_.entries(); }

private:
    enum class StepKind : std::uint8_t { kChange, kInserted, kDeletion };
    struct Step {
        std::string_view listId;
        std::int64_t at;  // of a deletion
        int delta;        // of a change
        StepKind kind;
    };
    std::vector<Step> steps_;
    bool hasDeletion_ = false;
    CascadeTimes emptied_;
};

asio::awaitable<base::Result<void>> LiveFieldCounter::count(store::BatchWriter& writer) {
    if (!hasDeletion_) co_return base::Result<void>{};
    std::unordered_map<std::string_view, std::int64_t> live;
    std::vector<std::string_view> checked;
    for (const Step& st : steps_) {
        if (st.kind == StepKind::kDeletion && live.try_emplace(st.listId, 0).second) {
            checked.push_back(st.listId);
        }
    }
    // The views of `checked` outlive the call, so the counts are keyed by them.
    auto counted =
        co_await writer.countLiveFields(checked, [&live](std::string_view listId, std::int64_t n) {
            if (auto it = live.find(listId); it != live.end()) it->second = n;
        });
    if (!counted) co_return counted;
    for (const Step& st : steps_) {
        if (st.kind != StepKind::kInserted) continue;
        if (auto it = live.find(st.listId); it != live.end()) --it->second;
    }
    for (const Step& st : steps_) {
        auto it = live.find(st.listId);
        if (it == live.end()) continue;
        if (st.kind != StepKind::kDeletion) {
            it->second += st.delta;
        } else if (it->second <= 0) {
            emptied_.set(st.listId, st.at);
        }
    }
    co_return base::Result<void>{};
}

template <class R>
std::vector<RecordTimes> normaliseAll(const std::vector<R>& records, const SyncBatch& batch) {
    std::vector<RecordTimes> out;
    out.reserve(records.size());
    for (const R& r : records) {
        const auto [c, u] =
            normalizeEntityTimestamps(r.createdAt, r.updatedAt, batch.now, batch.maxFutureSkewMs);
        out.push_back(RecordTimes{c, u});
    }
    return out;
}

// Decides whether record i wins against its id's current state, as the upsert's
// "EXCLUDED.updatedat >= stored.updatedat" would, and moves the state on when it does.
bool replay(RowState& s, Index i, std::int64_t updatedAt, bool isDeleted) {
    if (s.exists() && updatedAt < s.updatedAt) return false;
    s.updatedAt = updatedAt;
    s.isDeleted = isDeleted;
    s.last = i;
    return true;
}

// Values have no deletion flag.
template <class R>
bool isDeletedRecord(const R& r) {
    if constexpr (requires { r.isDeleted; }) {
        return r.isDeleted;
    } else {
        return false;
    }
}

// What sets one kind's phase apart, beside its records, their times, where its lost ids go
// (kLost) and its notifications (notice). These are the steps of a kind without them; each
// kind's steps hide those it takes.
struct DefaultSteps {
    // The records placed nowhere, which the phase leaves out; none when null.
    const std::vector<bool>* unplaced = nullptr;
    // Whether record i may replay against its id's state s at all.
    bool admits(const Distinct&, const RowState&, Index) const { return true; }
    // For each record that won, in request order, with its id's state before the record.
    void onApplied(const Distinct&, const RowState&, Index) {}
    // After the replay and before the write (so the table holds the stored state and step 1's
    // new rows): the reads the cascades need.
    asio::awaitable<base::Result<void>> beforeWrite(store::BatchWriter&) {
        co_return base::Result<void>{};
    }
    // After the write: the set-based cascades of the records that won.
    asio::awaitable<base::Result<void>> cascade(store::BatchWriter&, const Distinct&) {
        co_return base::Result<void>{};
    }
};

// The records of one kind and their times, in request order.
template <class R>
struct KindSteps : DefaultSteps {
    KindSteps(const std::vector<R>& kindRecords, const SyncBatch& batch)
        : records(kindRecords), times(normaliseAll(kindRecords, batch)) {}
    KindSteps(const std::vector<R>& kindRecords,
              std::vector<RecordTimes> kindTimes,
              const std::vector<bool>* unplacedRecords)
        : DefaultSteps{unplacedRecords}, records(kindRecords), times(std::move(kindTimes)) {}

    const std::vector<R>& records;
    const std::vector<RecordTimes> times;
};

// A list deletion deletes the list's fields and items.
struct ListSteps : KindSteps<SyncList> {
    static constexpr auto kLost = &LostIds::lists;

    using KindSteps::KindSteps;

    void onApplied(const Distinct&, const RowState&, Index i) {
        if (records[i].isDeleted) deletions.set(records[i].id, times[i].updated);
    }
    asio::awaitable<base::Result<void>> cascade(store::BatchWriter& writer, const Distinct&) {
        co_return co_await writer.markChildrenOfListsDeleted(deletions.entries());
    }
    store::Notice notice(Index i, std::string_view event) const {
        return store::Notice{event, "list", records[i].id, records[i].id};
    }

    CascadeTimes deletions;
};

// A field deletion deletes its list's items when it leaves the list without a live field; a
// revived field brings its values back.
struct FieldSteps : KindSteps<SyncField> {
    static constexpr auto kLost = &LostIds::fields;

    using KindSteps::KindSteps;

    void onApplied(const Distinct& d, const RowState& before, Index i) {
        const SyncField& f = records[i];
        // A field keeps the list it was first stored with.
        const std::string_view storedList =
            before.found() ? d.refs(before).ref1 : records[before.first].listId;
        const bool wasLive = before.exists() && !before.isDeleted;
        if (wasLive == f.isDeleted) {
            if (before.inserted && i == before.first) {
                liveFields.noteInserted(storedList);
            } else {
                liveFields.noteChange(storedList, f.isDeleted ? -1 : 1);
            }
        }
        if (f.isDeleted) liveFields.noteDeletion(f.listId, times[i].updated);
    }
    asio::awaitable<base::Result<void>> beforeWrite(store::BatchWriter& writer) {
        co_return co_await liveFields.count(writer);
    }
    asio::awaitable<base::Result<void>> cascade(store::BatchWriter& writer, const Distinct& d) {
        if (auto r = co_await writer.markItemsOfListsDeleted(liveFields.emptiedLists()); !r) {
            co_return r;
        }
        co_return co_await writer.restampValuesOfFields(revivedIds(d, records));
    }
    store::Notice notice(Index i, std::string_view event) const {
        return store::Notice{event, "field", records[i].id, records[i].listId};
    }

    LiveFieldCounter liveFields;
};

// A revived item brings its values back.
struct ItemSteps : KindSteps<SyncItem> {
    static constexpr auto kLost = &LostIds::items;

    using KindSteps::KindSteps;

    asio::awaitable<base::Result<void>> cascade(store::BatchWriter& writer, const Distinct& d) {
        co_return co_await writer.restampValuesOfItems(revivedIds(d, records));
    }
    store::Notice notice(Index i, std::string_view event) const {
        return store::Notice{event, "item", records[i].id, records[i].listId};
    }
};

// Values cascade nothing; a value id stays with the item and field it was stored with.
struct ValueSteps : KindSteps<SyncValue> {
    static constexpr auto kLost = &LostIds::values;

    ValueSteps(const std::vector<SyncValue>& values,
               std::vector<RecordTimes> valueTimes,
               const ValuePlacement& placement)
        : KindSteps(values, std::move(valueTimes), &placement.unplaced),
          fieldList(placement.fieldList) {}

    bool admits(const Distinct& d, const RowState& s, Index i) const {
        if (!s.exists()) return true;
        const SyncValue& stored = records[s.first];
        const std::string_view itemId = s.found() ? d.refs(s).ref1 : stored.itemId;
        const std::string_view fieldId = s.found() ? d.refs(s).ref2 : stored.fieldId;
        return itemId == records[i].itemId && fieldId == records[i].fieldId;
    }
    store::Notice notice(Index i, std::string_view) const {
        // Looked up again rather than kept per value: a large sync has hundreds of thousands.
        return store::Notice{"listContentUpdated",
                             "value",
                             records[i].id,
                             fieldList.find(records[i].fieldId)->second};
    }

    const std::unordered_map<std::string_view, std::string_view>& fieldList;
};

template <class Steps>
asio::awaitable<base::Result<void>> Applier::runPhase(Steps& steps) {
    const auto& records = steps.records;
    const std::vector<RecordTimes>& times = steps.times;
    Distinct d = distinctIds(records, steps.unplaced);
    if (d.states.empty()) co_return base::Result<void>{};
    if (auto r = co_await insertAndLock(records, d, times); !r) co_return r;

    std::vector<Index> applied;
    for (Index i = 0; i < records.size(); ++i) {
        if (d.ofRecord[i] == kNone) continue;  // unplaced
        RowState& s = d.states[d.ofRecord[i]];
        const RowState before = s;
        if (!steps.admits(d, s, i) ||
            !replay(s, i, times[i].updated, isDeletedRecord(records[i]))) {
            (lost_.*Steps::kLost).emplace_back(records[i].id);
            continue;
        }
        applied.push_back(i);
        steps.onApplied(d, before, i);
    }
    if (auto r = co_await steps.beforeWrite(writer_); !r) co_return r;
    if (auto r = co_await updateChanged(records, d, times); !r) co_return r;

    if (auto r = co_await steps.cascade(writer_, d); !r) co_return r;
    co_await recordNotifications(applied.size(), [&](std::size_t k) {
        const Index i = applied[k];
        return steps.notice(i, eventFor(isDeletedRecord(records[i])));
    });
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Applier::applyLists() {
    ListSteps steps(req_.lists, batch_);
    co_return co_await runPhase(steps);
}

asio::awaitable<base::Result<void>> Applier::applyFields() {
    FieldSteps steps(req_.fields, batch_);
    co_return co_await runPhase(steps);
}

asio::awaitable<base::Result<void>> Applier::applyItems() {
    ItemSteps steps(req_.items, batch_);
    co_return co_await runPhase(steps);
}

asio::awaitable<base::Result<ValuePlacement>> Applier::placeValues(
    const std::vector<SyncValue>& values, const std::vector<RecordTimes>& times) {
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
    ValuePlacement placed;
    auto readFields = co_await writer_.readFieldLists(
        fieldIds, [&placed](std::string_view id, std::string_view listId) {
            placed.fieldList.emplace(id, listId);
        });
    if (!readFields) co_return readFields.error();
    std::unordered_set<std::string_view> knownItems;
    auto readItems = co_await writer_.readExistingItems(
        itemIds, [&knownItems](std::string_view id) { knownItems.insert(id); });
    if (!readItems) co_return readItems.error();

    // A value of a missing item makes a live stub item in its field's list, with the value's
    // time; only the first such value of an item does.
    std::vector<bool> missingField(values.size(), false);
    std::vector<store::StubItem> stubs;
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto f = placed.fieldList.find(values[i].fieldId);
        if (f == placed.fieldList.end()) {
            missingField[i] = true;
            continue;
        }
        if (knownItems.insert(values[i].itemId).second) {
            stubs.push_back(store::StubItem{values[i].itemId, f->second, times[i].updated});
        }
    }
    auto failedStubs = co_await writer_.insertStubItems(stubs);
    if (!failedStubs) co_return failedStubs.error();

    placed.unplaced.assign(values.size(), false);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char* reason = nullptr;
        if (missingField[i]) {
            reason = "missingField";
        } else if (failedStubs->contains(values[i].itemId)) {
            reason = "failedCreateStubItem";
        }
        if (reason == nullptr) continue;
        placed.unplaced[i] = true;
        placed.orphans.push_back(OrphanValue{std::string(values[i].id),
                                             std::string(values[i].itemId),
                                             std::string(values[i].fieldId),
                                             reason});
    }
    co_return placed;
}

asio::awaitable<base::Result<std::vector<OrphanValue>>> Applier::applyValues() {
    const auto& values = req_.itemValues;
    if (values.empty()) co_return std::vector<OrphanValue>{};
    std::vector<RecordTimes> times;
    times.reserve(values.size());
    for (const SyncValue& v : values) {
        times.push_back(RecordTimes{
            0, normalizeTimestamp(v.updatedAt, batch_.now, batch_.now, batch_.maxFutureSkewMs)});
    }
    auto placed = co_await placeValues(values, times);
    if (!placed) co_return placed.error();
    ValueSteps steps(values, std::move(times), *placed);
    if (auto r = co_await runPhase(steps); !r) co_return r.error();
    co_return std::move(placed->orphans);
}

}  // namespace

asio::awaitable<base::Result<std::vector<OrphanValue>>> applySyncRequest(
    postgres::Tx& tx,
    const SyncBatch& batch,
    const SyncRequest& req,
    std::size_t* appliedRecords,
    LostIds* lost) {
    // Never so from a sync body (see Index), but any caller could build such a request.
    if (std::max({req.lists.size(), req.fields.size(), req.items.size(), req.itemValues.size()}) >=
        kNone) {
        co_return base::Error(base::Errc::kInvalid, "too many records for one sync");
    }
    Applier applier(tx, batch, req);
    if (auto r = co_await applier.applyLists(); !r) co_return base::wrap("apply lists", r.error());
    if (auto r = co_await applier.applyFields(); !r)
        co_return base::wrap("apply fields", r.error());
    if (auto r = co_await applier.applyItems(); !r) co_return base::wrap("apply items", r.error());
    auto orphans = co_await applier.applyValues();
    if (!orphans) co_return base::wrap("apply values", orphans.error());
    if (appliedRecords != nullptr) *appliedRecords = applier.applied();
    if (lost != nullptr) *lost = applier.takeLost();
    co_return std::move(*orphans);
}

}  // namespace wgk::sync
