// A seeded random simulation of several offline-capable devices, a REST writer and one poller per
// device against two server processes on one database. At the end every device must hold exactly
// the stored rows and every poller must have seen every event of the others.
//
// Settings (environment): WGK_CONV_SEED, WGK_CONV_RUNS, WGK_CONV_ROUNDS, WGK_CONV_DEVICES. Run r
// uses the seed plus r; the seed fixes what the devices do, not how their requests interleave.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_client.hpp"
#include "base/testing/wait.hpp"

namespace wgk::testing {
namespace {

namespace bjson = boost::json;

// Anything that is not wholly a decimal number falls back to the default: an unset variable, an
// empty one, or text with trailing characters such as "40x", where strtoull stops at the x and end
// does not reach the terminator.
std::uint64_t envSetting(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const auto n = std::strtoull(text, &end, 10);
    return *end == '\0' ? n : fallback;
}

// The environment is read when a Settings object is built, through the member initialisers. Zero
// devices is raised to one, so the device and poller vectors of a run are not empty.
struct Settings {
    std::uint64_t seed = envSetting("WGK_CONV_SEED", 20261215);
    std::uint64_t runs = envSetting("WGK_CONV_RUNS", 3);
    std::uint64_t rounds = envSetting("WGK_CONV_ROUNDS", 40);
    std::uint64_t devices = std::max<std::uint64_t>(1, envSetting("WGK_CONV_DEVICES", 4));
};

// Wall-clock milliseconds since the epoch, the unit of all timestamps in records, sync requests
// and polls here. A steady clock would not do, because its values mean nothing to another process.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The four entity kinds: their sync member, their table and the query giving a row's JSON form.
enum KindIndex { kList, kField, kItem, kValue };

// Ties together the three forms of one entity: the member name in a sync body, the table, and the
// json_build_object arguments that turn a row into a record. The keys that jsonColumns produces
// must match keys, otherwise canonical() writes "(absent)" for one side and equal rows compare as
// different.
struct Kind {
    const char* member;
    const char* table;
    const char* jsonColumns;
    // Used twice: canonical() compares these keys in this order, and syncDevice() copies just
    // these from a reply. A key left out here is therefore neither kept on a device nor checked.
    std::vector<const char*> keys;
};

// Indexed by KindIndex and by plain loop counters that also index Device::local and Device::dirty,
// so the order must stay that of the enum. The SQL adapts columns to the JSON sent by devices:
// "isdeleted <> 0" yields a boolean, and coalesce makes a NULL option or value equal to an empty
// text.
const std::array<Kind, 4> kKinds = {{
    {"lists",
     "lists",
     "'id', id, 'name', name, 'createdAt', createdat, 'updatedAt', updatedat, 'isDeleted', "
     "isdeleted <> 0",
     {"id", "name", "createdAt", "updatedAt", "isDeleted"}},
    {"fields",
     "fields",
     "'id', id, 'name', name, 'fieldType', fieldtype, 'fieldOptions', coalesce(fieldoptions, ''), "
     "'alignment', alignment, 'listId', listid, 'order', \"order\", 'createdAt', createdat, "
     "'updatedAt', updatedat, 'isDeleted', isdeleted <> 0",
     {"id",
      "name",
      "fieldType",
      "fieldOptions",
      "alignment",
      "listId",
      "order",
      "createdAt",
      "updatedAt",
      "isDeleted"}},
    {"items",
     "items",
     "'id', id, 'listId', listid, 'createdAt', createdat, 'updatedAt', updatedat, 'isDeleted', "
     "isdeleted <> 0",
     {"id", "listId", "createdAt", "updatedAt", "isDeleted"}},
    {"itemValues",
     "item_values",
     "'id', id, 'itemId', itemid, 'fieldId', fieldid, 'value', coalesce(value, ''), 'updatedAt', "
     "updatedat",
     {"id", "itemId", "fieldId", "value", "updatedAt"}},
}};

// One comparable text per record: its known keys in a fixed order, numbers as integers (the
// server and PostgreSQL may write the same number as different JSON kinds).
std::string canonical(const Kind& kind, const bjson::object& record) {
    // A live list becomes, for example, id="d0-l0";name="list
    // 7";createdAt=1000;updatedAt=1000;isDeleted=false; with strings still in their JSON quotes. A
    // missing key and a JSON null stay distinct, as "(absent)" and null.
    std::string out;
    for (const char* key : kind.keys) {
        out += key;
        out += '=';
        const bjson::value* v = record.if_contains(key);
        if (v == nullptr) {
            out += "(absent)";
        } else if (v->is_number()) {
            // to_number converts between the signed, unsigned and floating kinds, so 5 and 5.0
            // give the same text. It throws when the value does not fit an integer exactly, so a
            // fraction is an error rather than being rounded away.
            out += std::to_string(v->to_number<std::int64_t>());
        } else {
            out += bjson::serialize(*v);
        }
        out += ';';
    }
    return out;
}

std::string idOf(const bjson::object& record) {
    // Throws if the id is absent or not a string. In a simulation thread that surfaces as a test
    // failure through spawn().
    return std::string(record.at("id").as_string());
}

// A record without the flag counts as live. That covers item values, which have no isDeleted key
// at all.
bool isDeleted(const bjson::object& record) {
    const bjson::value* v = record.if_contains("isDeleted");
    return v != nullptr && v->is_bool() && v->as_bool();
}

bool chance(std::mt19937_64& rng, double p) {
    return std::bernoulli_distribution(p)(rng);
}

// Both bounds are included, so pick(rng, 0, 9) has ten outcomes. low must not exceed high.
int pick(std::mt19937_64& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// The vector must not be empty, since the upper bound would then be -1, below the lower one;
// callers test for that first. The result refers into the vector, which has to outlive it.
template <class T>
const T& pickFrom(std::mt19937_64& rng, const std::vector<T>& from) {
    return from[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(from.size()) - 1))];
}

using Records = std::map<std::string, bjson::object>;  // id -> record

/// A device: its local copy as last received or written, the records it changed since its
/// last successful sync, and a clock that is off by a few seconds.
struct Device {
    // Doubles as the X-Device-Id header, the deviceId of a sync and the prefix of new ids, and it
    // is what checkPollers() compares with an event's origin.
    std::string name;
    std::int64_t clockOffsetMs = 0;
    // A generator of its own keeps a device's draws apart from those of other devices, and lets
    // syncDevice() shuffle inside a thread without sharing a generator.
    std::mt19937_64 rng;
    int offlineRounds = 0;
    // Server time taken from the last successful reply, not the device's skewed clock. Zero until
    // the first sync succeeds.
    std::int64_t lastSync = 0;
    std::array<Records, 4> local;
    // Ids only; the content is looked up in local when uploading, so several edits of one record
    // between two syncs go up as a single record in its latest state. Every id in here must have
    // an entry in local.
    std::array<std::set<std::string>, 4> dirty;
    int nextId = 0;
    long failedSyncs = 0;
    long resentRows = 0;
    std::string firstFailure;

    std::int64_t now() const { return nowMs() + clockOffsetMs; }
    bool online() const { return offlineRounds == 0; }
    // One counter serves all kinds, giving ids such as d1-i7 and then d1-f8. The device name in
    // front keeps ids from different devices apart without any coordination.
    std::string newId(const char* prefix) { return name + "-" + prefix + std::to_string(nextId++); }

    void write(KindIndex kind, bjson::object record) {
        // The id is copied out before the record is moved; reading it afterwards would look into a
        // moved-from object.
        const auto id = idOf(record);
        local[kind][id] = std::move(record);
        dirty[kind].insert(id);
    }

    // Ids come out in map order, so the same contents and the same draw select the same record. A
    // non-empty listId works for fields and items only, as the other kinds have no listId key and
    // at() would throw.
    std::vector<std::string> ids(KindIndex kind,
                                 bool liveOnly,
                                 const std::string& listId = "") const {
        std::vector<std::string> out;
        for (const auto& [id, r] : local[kind]) {
            if (liveOnly && isDeleted(r)) continue;
            if (!listId.empty() && r.at("listId").as_string() != listId) continue;
            out.push_back(id);
        }
        return out;
    }
};

/// Follows the notification log for one device, with since = the newest createdAt seen.
struct Poller {
    std::string device;
    std::int64_t since = 0;
    // Counting instead of just remembering ids lets checkPollers() tell missed events from
    // repeated ones.
    std::map<std::string, int> delivered;  // notification id -> times received
    long failedPolls = 0;
    std::int64_t serverTimestamp = 0;  // of the last poll answered

    // Returns how many events the reply held, which the final catch-up uses to see when the log is
    // exhausted. An unanswered poll leaves since untouched, so the next one asks for the same
    // range again.
    std::size_t pollOnce(const ApiClient& api) {
        const auto r = api.call("GET",
                                "/api/notifications/poll?since=" + std::to_string(since),
                                "",
                                {"X-Device-Id: " + device});
        if (r.status != 200) {
            ++failedPolls;
            return 0;
        }
        const auto reply = bjson::parse(r.body);
        serverTimestamp = reply.at("serverTimestamp").to_number<std::int64_t>();
        const auto& events = reply.at("notifications").as_array();
        for (const auto& e : events) {
            ++delivered[std::string(e.at("id").as_string())];
            // Taking the maximum means the order of events within a reply does not matter and
            // since never moves backwards.
            since = std::max(since, e.at("createdAt").to_number<std::int64_t>());
        }
        return events.size();
    }
};

// ---- The generator: what a device does to its local copy in one round ----

void createList(Device& d) {
    // Read once, so that createdAt and updatedAt are identical in a new record; two calls to now()
    // could differ by a millisecond.
    const auto t = d.now();
    d.write(kList,
            {{"id", d.newId("l")},
             {"name", "list " + std::to_string(pick(d.rng, 0, 999))},
             {"createdAt", t},
             {"updatedAt", t},
             {"isDeleted", false}});
}

void createField(Device& d, const std::string& listId) {
    const auto t = d.now();
    d.write(kField,
            {{"id", d.newId("f")},
             {"name", "field " + std::to_string(pick(d.rng, 0, 999))},
             {"fieldType", "TEXT"},
             {"fieldOptions", ""},
             {"alignment", "start"},
             {"listId", listId},
             {"order", pick(d.rng, 0, 9)},
             {"createdAt", t},
             {"updatedAt", t},
             {"isDeleted", false}});
}

void createItem(Device& d, const std::string& listId) {
    const auto t = d.now();
    d.write(kItem,
            {{"id", d.newId("i")},
             {"listId", listId},
             {"createdAt", t},
             {"updatedAt", t},
             {"isDeleted", false}});
}

// A cell has one id on every device, so devices writing the same cell conflict.
void setValue(Device& d, const std::string& itemId, const std::string& fieldId) {
    // For item d0-i3 and field d1-f2 the id is v-d0-i3-d1-f2 whoever writes it, and
    // RestWriter::act() builds the same one. The device name inside the value shows whose write
    // survived when a mismatch is printed.
    d.write(kValue,
            {{"id", "v-" + itemId + "-" + fieldId},
             {"itemId", itemId},
             {"fieldId", fieldId},
             {"value", d.name + ":" + std::to_string(pick(d.rng, 0, 9999))},
             {"updatedAt", d.now()}});
}

// A changed copy of a record the device holds, with the device's time as its version.
void change(Device& d, KindIndex kind, const std::string& id, bool deleted, bool rename) {
    auto record = d.local[kind].at(id);
    if (kind != kValue) record["isDeleted"] = deleted;
    if (rename && record.contains("name")) {
        record["name"] = "renamed " + std::to_string(pick(d.rng, 0, 999));
    }
    if (kind == kField) record["order"] = pick(d.rng, 0, 9);
    // The new version can be older than the one it replaces. If a device running 4 s ahead writes
    // at time t and one running 4 s behind edits that record a second later, the versions are
    // t+4000 and t-3000.
    record["updatedAt"] = d.now();
    d.write(kind, std::move(record));
}

// Performs at most one change. An operation whose target does not exist, or whose cap is reached,
// does nothing and still uses up the turn.
void editOnce(Device& d) {
    const auto lists = d.ids(kList, true);
    // All later operations need a live list to work in. When every list held is deleted, the
    // device starts a new one instead of restoring an old one.
    if (lists.empty()) {
        createList(d);
        return;
    }
    enum Op {
        kNewList,
        kNewField,
        kNewItem,
        kSetValue,
        kRename,
        kTouchItem,
        kDeleteList,
        kDeleteField,
        kDeleteItem,
        kRestoreItem,
        kRestoreList
    };
    // One weight per Op, in the order of the enum, because the distribution returns an index. The
    // sum is 19.9, so setting a value comes up in about 40% of draws and deleting a list in about
    // 1.5%.
    static const std::vector<double> weights = {1, 2, 3, 8, 2, 1, 0.3, 0.5, 1.2, 0.6, 0.3};
    const auto op =
        static_cast<Op>(std::discrete_distribution<int>(weights.begin(), weights.end())(d.rng));
    const auto& list = pickFrom(d.rng, lists);
    const auto fields = d.ids(kField, true, list);
    const auto items = d.ids(kItem, true, list);
    switch (op) {
        case kNewList:
            // The cap counts live lists in this device's own copy, including those received from
            // others. Devices that have not yet synced can together exceed it.
            if (lists.size() < 4) createList(d);
            break;
        case kNewField:
            if (fields.size() < 4) createField(d, list);
            break;
        case kNewItem:
            createItem(d, list);
            break;
        case kSetValue:
            if (!fields.empty() && !items.empty()) {
                setValue(d, pickFrom(d.rng, items), pickFrom(d.rng, fields));
            }
            break;
        case kRename:
            if (chance(d.rng, 0.5) || fields.empty()) {
                change(d, kList, list, false, true);
            } else {
                change(d, kField, pickFrom(d.rng, fields), false, true);
            }
            break;
        case kTouchItem:
            // Items carry no editable content, so a touch changes nothing but updatedAt.
            if (!items.empty()) change(d, kItem, pickFrom(d.rng, items), false, false);
            break;
        case kDeleteList:
            change(d, kList, list, true, false);
            break;
        case kDeleteField:
            if (!fields.empty()) change(d, kField, pickFrom(d.rng, fields), true, false);
            break;
        case kDeleteItem:
            if (!items.empty()) change(d, kItem, pickFrom(d.rng, items), true, false);
            break;
        case kRestoreItem: {
            std::vector<std::string> gone;
            // Asks for deleted and live items alike and then keeps the deleted ones, since ids()
            // can leave deleted records out but cannot select them alone.
            for (const auto& id : d.ids(kItem, false, list)) {
                if (isDeleted(d.local[kItem].at(id))) gone.push_back(id);
            }
            if (!gone.empty()) change(d, kItem, pickFrom(d.rng, gone), false, false);
            break;
        }
        case kRestoreList: {
            std::vector<std::string> gone;
            for (const auto& id : d.ids(kList, false)) {
                if (isDeleted(d.local[kList].at(id))) gone.push_back(id);
            }
            if (!gone.empty()) change(d, kList, pickFrom(d.rng, gone), false, false);
            break;
        }
    }
}

// Edits happen whether or not the device is online, which is how offline changes pile up. With
// offlineRounds drawn as 2, this round and the next are offline; the one after counts down to 0
// and syncs again, so the number drawn is the number of rounds missed.
void playRound(Device& d) {
    if (d.offlineRounds > 0) {
        --d.offlineRounds;
    } else if (chance(d.rng, 0.08)) {
        d.offlineRounds = pick(d.rng, 2, 6);
    }
    for (int n = pick(d.rng, 0, 3); n > 0; --n) editOnce(d);
}

// ---- Sync: upload what changed, take every record of the reply as the server's word ----

void syncDevice(Device& d, const ApiClient& api) {
    bjson::object body;
    body["lastSyncTimestamp"] = d.lastSync;
    body["deviceId"] = d.name;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        // Devices send in no fixed order, so concurrent syncs lock shared rows in differing
        // orders.
        std::vector<std::string> ids(d.dirty[k].begin(), d.dirty[k].end());
        std::shuffle(ids.begin(), ids.end(), d.rng);
        bjson::array records;
        for (const auto& id : ids) records.push_back(d.local[k].at(id));
        body[kKinds[k].member] = std::move(records);
    }
    const auto r =
        api.call("POST", "/api/sync", bjson::serialize(body), {"X-Device-Id: " + d.name});
    if (r.status != 200) {
        // The changes stay marked and go up again with the next sync.
        if (d.failedSyncs++ == 0) {
            // Just the first failure is kept as text, for the report at the end; later ones add to
            // the count.
            d.firstFailure = std::to_string(r.status) + " " + r.body + r.error;
        }
        return;
    }
    const auto reply = bjson::parse(r.body).as_object();
    // Clears the marks and keeps what was uploaded, for telling echoes from resent rows below. It
    // comes after the status check, so a refused request loses no marks.
    const auto sent = std::exchange(d.dirty, {});
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        for (const auto& v : reply.at(kKinds[k].member).as_array()) {
            bjson::object record;
            // Keys that are not in the kind's list are dropped, so they do not end up in local or
            // in a later upload.
            for (const char* key : kKinds[k].keys) {
                if (const auto* field = v.as_object().if_contains(key)) record[key] = *field;
            }
            const auto id = idOf(record);
            const auto held = d.local[k].find(id);
            // Echoes of this request's own uploads are expected; rows held from before are not.
            if (held != d.local[k].end() && sent[k].count(id) == 0 &&
                canonical(kKinds[k], held->second) == canonical(kKinds[k], record)) {
                // The server sent a row this device already held unchanged. This is wasted traffic
                // rather than a wrong result, so it is reported but not asserted.
                ++d.resentRows;
            }
            // Overwrites without comparing updatedAt: if the server kept another version than the
            // one just uploaded, the device gives up its own here.
            d.local[k][id] = std::move(record);
        }
    }
    for (const auto& orphan : reply.at("orphanItemValues").as_array()) {
        // Runs after dirty was emptied, so no erased value can still be marked for upload. Erasing
        // an id the device does not hold has no effect.
        d.local[kValue].erase(std::string(orphan.at("id").as_string()));
    }
    // Becomes the lower end of the next request. Using the server's time keeps a device clock that
    // is seconds off from shifting that window.
    d.lastSync = reply.at("serverTimestamp").to_number<std::int64_t>();
}

// ---- A REST writer: updates and deletes stored rows through the resource routes ----

class RestWriter {
public:
    RestWriter(std::uint64_t seed, const postgres::testing::TestDatabase& db)
        : rng_(seed), db_(db) {}

    void act(const ApiClient& api) {
        const std::vector<std::string> header = {"X-Device-Id: " + std::string(kName)};
        HttpReply r;
        // Ten equal outcomes: two each for writing a cell, touching an item and deleting an item,
        // one each for updating a list, updating a field and deleting a field. The last deletes a
        // list with a chance of 0.3, so about 3% of calls.
        switch (pick(rng_, 0, 9)) {
            case 0:
            case 1: {
                const auto cell = someRow(
                    // A cell a user sees: live item and field of a live list.
                    "SELECT i.id || ' ' || f.id FROM items i JOIN fields f ON f.listid = i.listid "
                    "JOIN lists l ON l.id = i.listid WHERE i.isdeleted = 0 AND f.isdeleted = 0 "
                    "AND l.isdeleted = 0 ORDER BY i.id, f.id");
                if (cell.empty()) return;
                // The query joins both ids with a space, which the generated ids do not contain,
                // so the first space is the boundary.
                const auto space = cell.find(' ');
                const auto itemId = cell.substr(0, space), fieldId = cell.substr(space + 1);
                const bjson::object body{{"id", "v-" + itemId + "-" + fieldId},
                                         {"itemId", itemId},
                                         {"fieldId", fieldId},
                                         {"value", "rest:" + std::to_string(pick(rng_, 0, 9999))},
                                         {"updatedAt", nowMs()},
                                         {"deviceId", kName}};
                r = api.call("POST", "/api/items/values", bjson::serialize(body), header);
                break;
            }
            case 2:
            case 3: {
                // Deleted rows are not filtered out here or in the later cases, so updates and
                // deletes may also hit rows that are already deleted.
                const auto id = someRow("SELECT id FROM items ORDER BY id");
                if (id.empty()) return;
                r = api.call("PUT", "/api/items/" + id, "{}", header);
                break;
            }
            case 4: {
                const auto id = someRow("SELECT id FROM lists ORDER BY id");
                if (id.empty()) return;
                const bjson::object body{{"name", "rest " + std::to_string(pick(rng_, 0, 999))}};
                r = api.call("PUT", "/api/lists/" + id, bjson::serialize(body), header);
                break;
            }
            case 5: {
                const auto id = someRow("SELECT id FROM fields ORDER BY id");
                if (id.empty()) return;
                const bjson::object body{{"name", "rest " + std::to_string(pick(rng_, 0, 999))},
                                         {"fieldType", "TEXT"},
                                         {"fieldOptions", ""},
                                         {"alignment", "start"},
                                         {"order", pick(rng_, 0, 9)}};
                r = api.call("PUT", "/api/fields/" + id, bjson::serialize(body), header);
                break;
            }
            case 6:
            case 7: {
                const auto id = someRow("SELECT id FROM items ORDER BY id");
                if (id.empty()) return;
                r = api.call("DELETE", "/api/items/" + id, "", header);
                break;
            }
            case 8: {
                const auto id = someRow("SELECT id FROM fields ORDER BY id");
                if (id.empty()) return;
                r = api.call("DELETE", "/api/fields/" + id, "", header);
                break;
            }
            default: {
                if (!chance(rng_, 0.3)) return;
                const auto id = someRow("SELECT id FROM lists ORDER BY id");
                if (id.empty()) return;
                r = api.call("DELETE", "/api/lists/" + id, "", header);
                break;
            }
        }
        // Turns that returned early sent nothing and are not counted. The total appears in the
        // report but does not fail the test.
        if (r.status != 200 && r.status != 201) ++failures;
    }

    static constexpr const char* kName = "rest-writer";
    long failures = 0;

private:
    // One row of an ordered query, chosen by the writer's generator.
    std::string someRow(const std::string& orderedQuery) {
        // A fraction is drawn instead of an index because the row count is known only to the
        // database. With 0.72 and 5 rows the offset is floor(3.6) = 3, the fourth row. Count and
        // selection sit in one statement and so see the same snapshot; the query must return a
        // single column.
        const double at = std::uniform_real_distribution<double>(0, 1)(rng_);
        return db_.scalar("SELECT x FROM (" + orderedQuery + ") AS rows(x) OFFSET floor(" +
                          std::to_string(at) + " * (SELECT count(*) FROM (" + orderedQuery +
                          ") AS c)) LIMIT 1");
    }

    std::mt19937_64 rng_;
    const postgres::testing::TestDatabase& db_;
};

// ---- The checker: devices against the tables, pollers against the notification log ----

struct Figures {
    long divergent = 0;
    long missed = 0;
    long failedSyncs = 0;
    long resent = 0;
    long duplicateEvents = 0;
    long failedPolls = 0;
    long restFailures = 0;
    long records = 0;  // stored rows at the end, for scale
    long events = 0;

    void add(const Figures& o) {
        divergent += o.divergent;
        missed += o.missed;
        failedSyncs += o.failedSyncs;
        resent += o.resent;
        duplicateEvents += o.duplicateEvents;
        failedPolls += o.failedPolls;
        restFailures += o.restFailures;
        records += o.records;
        events += o.events;
    }
    std::string line() const {
        return "divergent=" + std::to_string(divergent) + " missed=" + std::to_string(missed) +
               " failedSyncs=" + std::to_string(failedSyncs) +
               " resentRows=" + std::to_string(resent) +
               " (duplicateEvents=" + std::to_string(duplicateEvents) +
               " failedPolls=" + std::to_string(failedPolls) +
               " restFailures=" + std::to_string(restFailures) +
               " records=" + std::to_string(records) + " events=" + std::to_string(events) + ")";
    }
};

std::set<std::string> stringSet(const std::string& jsonArray) {
    std::set<std::string> out;
    // The parsed value needs a name: looping directly over as_array() of a temporary would leave
    // the loop with a reference into a destroyed value.
    const auto parsed = bjson::parse(jsonArray);
    for (const auto& v : parsed.as_array()) out.emplace(v.as_string());
    return out;
}

// Counts, over every device, the records that differ from the stored row or exist on one side
// only. Prints the first few, so a failing run says where it went wrong.
void checkDevices(const std::vector<Device>& devices,
                  const postgres::testing::TestDatabase& db,
                  Figures& f) {
    std::array<Records, 4> stored;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        // json_agg gives NULL for an empty table, and coalesce turns that into an empty array that
        // still parses.
        const auto rows = db.scalar(std::string("SELECT coalesce(json_agg(json_build_object(") +
                                    kKinds[k].jsonColumns + ")), '[]') FROM " + kKinds[k].table);
        const auto parsed = bjson::parse(rows);
        for (const auto& v : parsed.as_array()) stored[k][idOf(v.as_object())] = v.as_object();
        f.records += static_cast<long>(stored[k].size());
    }
    // A value whose item, field or list is deleted is hidden with it: a device that never saw
    // it need not get it, but one that holds it must hold the stored row.
    const auto hidden = stringSet(db.scalar(
        "SELECT coalesce(json_agg(v.id), '[]') FROM item_values v JOIN items i ON i.id = v.itemid "
        "JOIN fields f ON f.id = v.fieldid JOIN lists l ON l.id = i.listid "
        "WHERE i.isdeleted <> 0 OR f.isdeleted <> 0 OR l.isdeleted <> 0"));
    std::array<long, 4> perKind{};
    auto report =
        [&](const Device& d, std::size_t k, const std::string& id, const std::string& what) {
            // The limit of five applies to all kinds and devices together, while counting goes on.
            // One bad row on four devices counts as four.
            if (std::accumulate(perKind.begin(), perKind.end(), 0L) < 5) {
                std::cout << "  " << d.name << " " << kKinds[k].member << " " << id << ": " << what
                          << "\n";
            }
            ++perKind[k];
        };
    for (const auto& d : devices) {
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            for (const auto& [id, row] : stored[k]) {
                const auto held = d.local[k].find(id);
                if (held == d.local[k].end()) {
                    // Being hidden excuses only a missing value. If the device does hold it, the
                    // comparison in the next branch applies as usual.
                    if (k != kValue || hidden.count(id) == 0) {
                        report(d, k, id, "missing on the device");
                    }
                } else if (canonical(kKinds[k], held->second) != canonical(kKinds[k], row)) {
                    report(d,
                           k,
                           id,
                           "device " + bjson::serialize(held->second) + " stored " +
                               bjson::serialize(row));
                }
            }
            // The other direction: the loop above walks stored rows and cannot notice a record
            // that exists on the device alone.
            for (const auto& [id, record] : d.local[k]) {
                if (stored[k].count(id) == 0) {
                    report(d, k, id, "not stored " + bjson::serialize(record));
                }
            }
        }
    }
    f.divergent = std::accumulate(perKind.begin(), perKind.end(), 0L);
    if (f.divergent > 0) {
        std::cout << "  divergent by kind:";
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            std::cout << " " << kKinds[k].member << "=" << perKind[k];
        }
        std::cout << "\n";
    }
}

// Every event not caused by the poller's own device must have reached it.
void checkPollers(const std::vector<Poller>& pollers,
                  const postgres::testing::TestDatabase& db,
                  Figures& f) {
    const auto events =
        bjson::parse(db.scalar("SELECT coalesce(json_agg(json_build_object('id', id, 'origin', "
                               "coalesce(deviceidorigin, ''))), '[]') FROM notifications"));
    long missedOfRest = 0;
    // Misses are counted per poller, so one event that three pollers lack adds 3. An event
    // received three times adds 2 to the duplicates.
    for (const auto& p : pollers) {
        f.failedPolls += p.failedPolls;
        for (const auto& e : events.as_array()) {
            if (e.at("origin").as_string() == p.device) continue;
            const auto seen = p.delivered.find(std::string(e.at("id").as_string()));
            if (seen == p.delivered.end()) {
                ++f.missed;
                if (e.at("origin").as_string() == RestWriter::kName) ++missedOfRest;
            } else {
                f.duplicateEvents += seen->second - 1;
            }
        }
    }
    f.events = static_cast<long>(events.as_array().size());
    if (f.missed > 0) {
        std::cout << "  missed events: " << f.missed - missedOfRest << " of device syncs, "
                  << missedOfRest << " of the REST writer\n";
    }
}

// ---- One run ----

// A thread of the simulation: an exception (a reply of an unexpected shape) fails the test
// instead of ending the process.
template <class Fn>
std::thread spawn(Fn fn) {
    return std::thread([fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "simulation thread: " << e.what();
        }
    });
}

Figures simulate(std::uint64_t seed, const Settings& s) {
    // Device clocks run up to 4 s ahead; let the server take such times as sent.
    const std::map<std::string, std::string> env{{"SYNC_MAX_FUTURE_SKEW_MS", "5000"}};
    RunningServer first(env);
    RunningServer second(first, env);
    // Used on the main thread alone. Seeding, choice of server and who syncs all come from it, so
    // adding or reordering draws changes what a given seed produces.
    std::mt19937_64 rng(seed);

    // The three vectors are parallel: index i means the same device in each. Threads hold
    // references into them, so they must not grow once the rounds begin.
    std::vector<Device> devices;
    std::vector<Poller> pollers;
    std::vector<std::array<ApiClient, 2>> links;  // per device, one through each server
    for (std::uint64_t i = 0; i < s.devices; ++i) {
        Device d;
        d.name = "d" + std::to_string(i);
        d.clockOffsetMs = pick(rng, -4000, 4000);
        d.rng.seed(rng());
        devices.push_back(std::move(d));
        pollers.emplace_back().device = devices.back().name;
        // Both clients of a device use the same token, so it is the same user to either server.
        const auto token = "conv-token-" + devices.back().name;
        links.push_back({ApiClient(first, token), ApiClient(second, token)});
    }
    const std::array<ApiClient, 2> restLinks{ApiClient(first, "conv-token-rest"),
                                             ApiClient(second, "conv-token-rest")};
    RestWriter rest(rng(), first.db());
    // Must be called on the main thread. The lambdas below call it in their capture lists, which
    // are evaluated before the thread starts; calling it in the body would race on rng.
    auto via = [&rng] { return static_cast<std::size_t>(pick(rng, 0, 1)); };

    for (std::uint64_t round = 0; round < s.rounds; ++round) {
        // All edits of a round are made before any thread starts, so local copies do not change
        // during a request.
        for (auto& d : devices) playRound(d);
        std::vector<std::thread> running;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (!devices[i].online()) continue;
            // An online device skips about one sync in five, letting changes collect over rounds,
            // but polls regardless. The loop index is captured by value because it moves on while
            // the thread runs.
            if (chance(rng, 0.8)) {
                running.push_back(
                    spawn([&, i, v = via()] { syncDevice(devices[i], links[i][v]); }));
            }
            running.push_back(spawn([&, i, v = via()] { pollers[i].pollOnce(links[i][v]); }));
        }
        if (chance(rng, 0.7)) {
            // The one or two actions go through one server, one after another, so the writer
            // itself is never used by two threads.
            running.push_back(spawn([&, v = via(), n = pick(rng, 1, 2)] {
                for (int k = 0; k < n; ++k) rest.act(restLinks[v]);
            }));
        }
        // The barrier between rounds: the next playRound() reads and writes the devices these
        // threads were using.
        for (auto& t : running) t.join();
    }

    // Everyone comes back: upload what is pending, then one final incremental sync each once
    // nobody writes any more.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        devices[i].offlineRounds = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // syncDevice() returns nothing, so success is read from an unchanged failure count. A
            // retry that succeeds does not erase the failure, which still counts in the final
            // figures.
            const auto failed = devices[i].failedSyncs;
            syncDevice(devices[i], links[i][via()]);
            if (devices[i].failedSyncs == failed) break;
        }
    }
    // A second pass is needed because the first ran in order: d0 had synced before d1 uploaded its
    // pending changes. Once the uploads are done, this pass sends nothing new and all devices see
    // the same state.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto failed = devices[i].failedSyncs;
        syncDevice(devices[i], links[i][via()]);
        if (devices[i].failedSyncs != failed) {
            std::cout << "  final sync of " << devices[i].name << " failed\n";
        }
    }
    // A poll may reuse a safe point a server took up to 50 ms earlier, from before the last
    // writes: a poller has caught up once a poll below a safe point past them finds nothing.
    const auto lastWrite = std::stoll(
        first.db().scalar("SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint"));
    for (std::size_t i = 0; i < pollers.size(); ++i) {
        EXPECT_TRUE(base::testing::waitUntil(
            [&] {
                // The order matters: pollOnce() refreshes serverTimestamp, which is then compared.
                // Polls that do return events still record them, so repeated tries work through
                // the backlog.
                return pollers[i].pollOnce(links[i][via()]) == 0 &&
                       pollers[i].serverTimestamp > lastWrite;
            },
            std::chrono::seconds(30),
            "poller " + pollers[i].device + " to catch up with the log"));
    }

    Figures f;
    checkDevices(devices, first.db(), f);
    checkPollers(pollers, first.db(), f);
    for (const auto& d : devices) {
        f.failedSyncs += d.failedSyncs;
        f.resent += d.resentRows;
        if (!d.firstFailure.empty()) {
            std::cout << "  " << d.name << " first failed sync: " << d.firstFailure.substr(0, 300)
                      << "\n";
        }
    }
    f.restFailures = rest.failures;
    return f;
}

TEST(Convergence, DevicesAndPollersEndWithTheStoredState) {
    const Settings s;
    Figures total;
    for (std::uint64_t run = 0; run < s.runs; ++run) {
        // Base seed 10 with three runs gives seeds 10, 11 and 12. To repeat just the second, set
        // the seed to 11 and the runs to 1.
        const auto seed = s.seed + run;
        const Figures f = simulate(seed, s);
        std::cout << "convergence run " << run + 1 << "/" << s.runs << " seed=" << seed
                  << " rounds=" << s.rounds << " devices=" << s.devices << ": " << f.line()
                  << std::endl;
        total.add(f);
    }
    std::cout << "convergence total: " << total.line() << std::endl;
    // Names the base seed with all settings, since rounds and device count also shape what a seed
    // produces.
    const std::string reproduce = "reproduce with WGK_CONV_SEED=" + std::to_string(s.seed) +
                                  " WGK_CONV_RUNS=" + std::to_string(s.runs) +
                                  " WGK_CONV_ROUNDS=" + std::to_string(s.rounds) +
                                  " WGK_CONV_DEVICES=" + std::to_string(s.devices);
    EXPECT_EQ(total.divergent, 0) << reproduce;
    EXPECT_EQ(total.missed, 0) << reproduce;
    EXPECT_EQ(total.failedSyncs, 0) << reproduce;
}

}  // namespace
}  // namespace wgk::testing
