/*
 * Replays one random history twice, through the plain apply and through applySetBased, and
 * compares the outcomes. Generator turns a seed into SQL for the starting rows and JSON bodies for
 * one to three syncs. runAll empties the tables, loads those rows and feeds in the bodies in
 * order, so a later sync works on what the earlier ones left. Each sync adds a reply, or the word
 * failed, and the tables are dumped once at the end. Both runs share the inputs and one clock
 * value, so a mismatch points at the apply.
 */
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "json/writer.hpp"
#include "postgres/params.hpp"
#include "sync/testing/sync_fixture.hpp"

// The set-based apply against a deliberately plain reference that applies every record on its
// own, one upsert at a time, with the store's own upserts and cascades: on random requests
// both must leave the same tables, the same notifications and give the same replies.

namespace wgk::sync {
namespace {

using base::Result;
using postgres::Params;
using postgres::Tx;

// The one-by-one reading of the sync rules, kept as literal as possible.
asio::awaitable<Result<std::vector<OrphanValue>>> referenceApply(Tx& tx,
                                                                 const SyncBatch& batch,
                                                                 const SyncRequest& req,
                                                                 LostIds& lost) {
    auto notify = [&](std::string_view event,
                      std::string_view entity,
                      std::string_view id,
                      std::string_view list) -> asio::awaitable<void> {
        auto r =
            co_await store::enqueueNotificationInTx(tx, batch.deviceID, event, entity, id, list);
        store::ignoreNotificationError(r);
    };
    // Deletion outranks the first-sync flag. Otherwise the word depends on the whole batch, not on
    // the row, so an initial sync says created even for a row the server already had.
    auto eventFor = [&](bool deleted) -> std::string_view {
        if (deleted) return "deleted";
        return batch.initialSync ? "created" : "updated";
    };

    // Each record has three outcomes, here and for fields and items: an error ends the whole
    // apply, and the caller's transaction with it; false means the record was not applied, so its
    // id goes to lost with no notification and no cascade; true goes on to notify. An id repeated
    // in the request is simply applied again, in request order.
    for (const SyncList& l : req.lists) {
        const auto times =
            normalizeEntityTimestamps(l.createdAt, l.updatedAt, batch.now, batch.maxFutureSkewMs);
        const std::int64_t c = times.first;
        const std::int64_t u = times.second;
        const store::List rec{std::string(l.id), std::string(l.name), {c}, {u}, l.isDeleted};
        auto applied = co_await store::upsertList(tx, rec, c, u);
        if (!applied) co_return applied.error();
        if (!*applied) {
            lost.lists.emplace_back(l.id);
            continue;
        }
        const std::string_view event = eventFor(l.isDeleted);
        co_await notify(event, "list", l.id, l.id);
        if (!l.isDeleted) continue;
        // Reached only when the delete itself was applied, so a delete that lost starts no
        // cascade. It is given the list's normalized update time, not the batch's clock.
        auto cascaded = co_await store::cascadeDeleteList(tx, l.id, u);
        if (!cascaded) co_return cascaded.error();
    }
    for (const SyncField& f : req.fields) {
        const auto times =
            normalizeEntityTimestamps(f.createdAt, f.updatedAt, batch.now, batch.maxFutureSkewMs);
        const std::int64_t c = times.first;
        const std::int64_t u = times.second;
        const store::Field rec{std::string(f.id),
                               std::string(f.name),
                               std::string(f.fieldType),
                               std::string(f.fieldOptions),
                               std::string(f.alignment),
                               std::string(f.listId),
                               f.order,
                               {c},
                               {u},
                               f.isDeleted};
        auto applied = co_await store::upsertField(tx, rec, c, u);
        if (!applied) co_return applied.error();
        if (!*applied) {
            lost.fields.emplace_back(f.id);
            continue;
        }
        const std::string_view event = eventFor(f.isDeleted);
        co_await notify(event, "field", f.id, f.listId);
        if (!f.isDeleted) continue;
        auto cascaded = co_await store::cascadeDeleteField(tx, f.listId, u);
        if (!cascaded) co_return cascaded.error();
    }
    for (const SyncItem& it : req.items) {
        const auto times =
            normalizeEntityTimestamps(it.createdAt, it.updatedAt, batch.now, batch.maxFutureSkewMs);
        const std::int64_t c = times.first;
        const std::int64_t u = times.second;
        const store::Item rec{std::string(it.id), std::string(it.listId), {c}, {u}, it.isDeleted};
        auto applied = co_await store::upsertItem(tx, rec, c, u);
        if (!applied) co_return applied.error();
        if (!*applied) {
            lost.items.emplace_back(it.id);
            continue;
        }
        const std::string_view event = eventFor(it.isDeleted);
        co_await notify(event, "item", it.id, it.listId);
    }

    std::vector<OrphanValue> orphans;
    std::unordered_map<std::string, std::string> fieldList;
    std::unordered_set<std::string> items;
    // Existence is read before the first value is written but after this request's lists, fields
    // and items, so a field sent along with its value is found. Deleted rows count as existing,
    // since neither query looks at isdeleted.
    for (const SyncValue& v : req.itemValues) {
        Params pf;
        pf.add(v.fieldId);
        auto f = co_await tx.exec("SELECT id, listid FROM fields WHERE id = $1", pf);
        if (!f) co_return f.error();
        if (!f->empty()) fieldList.emplace(f->text(0, 0), f->text(0, 1));
        Params pi;
        pi.add(v.itemId);
        auto i = co_await tx.exec("SELECT id FROM items WHERE id = $1", pi);
        if (!i) co_return i.error();
        if (!i->empty()) items.emplace(i->text(0, 0));
    }
    for (const SyncValue& v : req.itemValues) {
        const std::int64_t u =
            normalizeTimestamp(v.updatedAt, batch.now, batch.now, batch.maxFutureSkewMs);
        auto field = fieldList.find(std::string(v.fieldId));
        // The field is checked before the item: a value missing both is reported as missingField
        // and gets no stub, whose list would have to come from the field.
        if (field == fieldList.end()) {
            orphans.push_back(
                {std::string(v.id), std::string(v.itemId), std::string(v.fieldId), "missingField"});
            continue;
        }
        const std::string listId = field->second;
        if (!items.contains(std::string(v.itemId))) {
            // PostgreSQL refuses further statements in a transaction once one has failed, so the
            // insert runs under a savepoint: rolling back to it undoes only the stub, and the loop
            // goes on. Without it, one refused item would take the whole sync down.
            auto sp = co_await tx.savepoint();
            if (!sp) co_return sp.error();
            Params p;
            // The stub belongs to the field's list, and $3 fills both times: an item first seen
            // through a value with time 5000 starts with createdat and updatedat of 5000.
            p.add(v.itemId).add(listId).add(u);
            auto stub = co_await tx.exec(
                "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\n"
                "VALUES ($1, $2, $3, $3, 0)\n"
                "ON CONFLICT (id) DO NOTHING",
                p);
            if (!stub) {
                auto undone = co_await sp->rollback();
                if (!undone) co_return undone.error();
                // The id isn't added to items, so a second value for the same refused item tries
                // the insert again and is reported as an orphan of its own.
                orphans.push_back({std::string(v.id),
                                   std::string(v.itemId),
                                   std::string(v.fieldId),
                                   "failedCreateStubItem"});
                continue;
            }
            auto released = co_await sp->release();
            if (!released) co_return released.error();
            items.emplace(v.itemId);
        }
        const store::ItemValue rec{std::string(v.id),
                                   std::string(v.itemId),
                                   std::string(v.fieldId),
                                   std::string(v.value),
                                   {u}};
        auto applied = co_await store::upsertValue(tx, rec, u);
        if (!applied) co_return applied.error();
        if (*applied) {
            // The list named above is the field's, even when the item sits in another one, and the
            // event is the same on a first sync as on later ones.
            co_await notify("listContentUpdated", "value", v.id, listId);
        } else {
            lost.values.emplace_back(v.id);
        }
    }
    co_return orphans;
}

// Random requests over small pools of ids, so that ids repeat within and across requests.
class Generator {
public:
    Generator(std::uint64_t seed, std::int64_t now) : rng_(seed), now_(now) {}

    // pick(100) yields 0 to 99, so chance(25) holds for the 25 values 0 to 24.
    bool chance(int percent) { return pick(100) < percent; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string listId() { return "L" + std::to_string(pick(4)); }
    std::string fieldId() { return "F" + std::to_string(pick(6)); }
    std::string itemId() { return "I" + std::to_string(pick(6)); }

    // A time as a device might send it: mostly a few shared values (ties), sometimes missing,
    // in seconds, negative, far in the future or as a string.
    std::string time() {
        // Half of the twelve cases below fall to default and keep one of five times, from now -
        // 100000 to now - 96000 in steps of 1000. So few choices make equal stamps frequent, and
        // with ties the outcome hangs on how the apply breaks them.
        const std::int64_t base = now_ - 100'000;
        std::int64_t t = base + 1000 * pick(5);
        switch (pick(12)) {
            case 0:
                return "0";
            case 1:
                return "null";
            case 2:
                t = t / 1000;  // seconds
                break;
            case 3:
                t = -5;
                break;
            case 4:
                // Either 30 or 90 seconds ahead of now, one on each side of the 60000 ms skew that
                // some seeds allow.
                t = now_ + 30'000 + 60'000 * pick(2);
                break;
            case 5:
                return "\"" + std::to_string(t) + "\"";
            default:
                break;
        }
        return std::to_string(t);
    }

    std::string list() {
        return "{\"id\":\"" + listId() + "\",\"name\":\"n" + std::to_string(pick(3)) +
               "\",\"createdAt\":" + time() + ",\"updatedAt\":" + time() +
               ",\"isDeleted\":" + (chance(25) ? "true" : "false") + "}";
    }

    std::string field(bool allowBadList) {
        // L-none is never created: list() makes L0 to L3, and the seed adds only L9 besides.
        const std::string list = allowBadList && chance(4) ? "L-none" : listId();
        return "{\"id\":\"" + fieldId() + "\",\"name\":\"f" + std::to_string(pick(3)) +
               "\",\"fieldType\":\"" + (chance(20) ? "" : "NUMBER") + "\",\"alignment\":\"" +
               (chance(50) ? "" : "end") + "\",\"fieldOptions\":\"" + (chance(50) ? "" : "o") +
               "\",\"listId\":\"" + list + "\",\"order\":" + std::to_string(pick(3)) +
               ",\"createdAt\":" + time() + ",\"updatedAt\":" + time() +
               ",\"isDeleted\":" + (chance(30) ? "true" : "false") + "}";
    }

    std::string item(bool allowBadList) {
        const std::string list = allowBadList && chance(4) ? "L-none" : listId();
        return "{\"id\":\"" + itemId() + "\",\"listId\":\"" + list + "\",\"createdAt\":" + time() +
               ",\"updatedAt\":" + time() + ",\"isDeleted\":" + (chance(25) ? "true" : "false") +
               "}";
    }

    std::string value() {
        std::string item = itemId();
        // The later test wins, so a bad- item replaces an I-new one drawn just before. I-new ids
        // are neither seeded nor sent as items and exist only once a value has made their stub;
        // F-none is never created and leads to missingField.
        if (chance(15)) item = "I-new" + std::to_string(pick(2));
        if (chance(7)) item = "bad-" + std::to_string(pick(2));  // its stub insert fails
        const std::string field = chance(10) ? "F-none" : fieldId();
        return "{\"id\":\"V" + std::to_string(pick(8)) + "\",\"itemId\":\"" + item +
               "\",\"fieldId\":\"" + field + "\",\"value\":\"x" + std::to_string(pick(4)) +
               "\",\"updatedAt\":" + time() + "}";
    }

    template <class F>
    std::string array(int maxCount, F make) {
        std::string out = "[";
        // Both ends are included: array(4, ...) yields zero to four records. Ten values over the
        // eight value ids must repeat at least one.
        const int n = pick(maxCount + 1);
        for (int i = 0; i < n; ++i) {
            if (i > 0) out += ',';
            out += make();
        }
        return out + "]";
    }

    std::string request() {
        const bool allowBad = chance(15);
        std::string last = "0";
        // Later draws override earlier ones, so 0, a first sync, survives in 0.4 x 0.9 = 36
        // percent of requests. The 60 percent draw uses the same five steps as the records' times,
        // so the last sync often equals a row's stamp and tests the inclusive bound of the read.
        if (chance(60)) last = std::to_string(now_ - 100'000 + 1000 * pick(5));
        if (chance(10)) last = std::to_string((now_ - 100'000) / 1000);
        return "{\"lastSyncTimestamp\":" + last + ",\"lists\":" + array(4, [&] { return list(); }) +
               ",\"fields\":" + array(5, [&] { return field(allowBad); }) +
               ",\"items\":" + array(5, [&] { return item(allowBad); }) +
               ",\"itemValues\":" + array(10, [&] { return value(); }) + "}";
    }

    // Rows already on the server before the requests.
    std::string seedScript() {
        std::string sql;
        const auto t = [&] { return std::to_string(now_ - 100'000 + 1000 * pick(5)); };
        for (int l = 0; l < 4; ++l) {
            if (chance(40)) continue;
            sql += "INSERT INTO lists VALUES ('L" + std::to_string(l) + "', 's', " + t() + ", " +
                   t() + ", " + (chance(20) ? "1" : "0") + ");";
        }
        // L9 always exists and owns the seeded fields and items below, while requests name L0 to
        // L3 or L-none. A request that sends a seeded field or item therefore gives it another
        // list.
        sql += "INSERT INTO lists VALUES ('L9', 'other', 1, 1, 0);";
        for (int f = 0; f < 6; ++f) {
            if (chance(40)) continue;
            sql +=
                "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, "
                "updatedat, isdeleted) VALUES ('F" +
                std::to_string(f) + "', 's', 'TEXT', 'L9', 0, " + t() + ", " + t() + ", " +
                (chance(20) ? "1" : "0") + ");";
        }
        for (int i = 0; i < 6; ++i) {
            if (chance(40)) continue;
            sql += "INSERT INTO items VALUES ('I" + std::to_string(i) + "', 'L9', " + t() + ", " +
                   t() + ", " + (chance(20) ? "1" : "0") + ");";
        }
        return sql;
    }

    // Values need their field and item to exist, so they are seeded after both.
    std::string seedValues() {
        std::string sql;
        for (int v = 0; v < 8; ++v) {
            if (chance(50)) continue;
            // Picks one pair of item and field by position. The ORDER BY makes both runs pick the
            // same pair, and an OFFSET past the end inserts nothing: one item and three fields
            // make three pairs, so OFFSET 4 selects no row.
            sql += "INSERT INTO item_values SELECT 'V" + std::to_string(v) +
                   "', i.id, f.id, 'seed', " + std::to_string(now_ - 100'000 + 1000 * pick(5)) +
                   " FROM items i, fields f ORDER BY i.id, f.id OFFSET " + std::to_string(pick(6)) +
                   " LIMIT 1;";
        }
        return sql;
    }

private:
    // One engine feeds the draws for seed rows and requests alike, so adding or moving a call
    // changes what a seed yields from there on.
    std::mt19937_64 rng_;
    std::int64_t now_;
};

// Holds the replay that both sides share, so that they part only at the apply itself.
class SyncDifferential : public testing::SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        // Lets the generator's bad- items fail inside the database, for both sides alike. Dropping
        // the trigger first allows setup to run again after a test that never reached its
        // teardown.
        sql("CREATE OR REPLACE FUNCTION wgk_test_refuse_bad_items() RETURNS trigger AS $$ "
            "BEGIN IF NEW.id LIKE 'bad%' THEN RAISE EXCEPTION 'refused item %', NEW.id; END IF; "
            "RETURN NEW; END $$ LANGUAGE plpgsql;"
            "DROP TRIGGER IF EXISTS refuse_bad_items ON items;"
            "CREATE TRIGGER refuse_bad_items BEFORE INSERT ON items FOR EACH ROW "
            "EXECUTE FUNCTION wgk_test_refuse_bad_items()");
    }
    void TearDown() override {
        sql("DROP TRIGGER IF EXISTS refuse_bad_items ON items");
        SyncFixture::TearDown();
    }

    struct Outcome {
        std::string state;
        std::vector<std::string> replies;  // "failed" for a rolled-back sync
    };

    // copyFromRows: the set-based side's COPY threshold (0: every write goes through COPY).
    // skewMs: SYNC_MAX_FUTURE_SKEW_MS of both sides.
    Outcome runAll(bool reference,
                   std::size_t copyFromRows,
                   const std::string& seed,
                   const std::string& seedValues,
                   const std::vector<std::string>& bodies,
                   const std::vector<std::string>& devices,
                   std::int64_t now,
                   std::int64_t skewMs) {
        sql("TRUNCATE lists, fields, items, item_values, notifications");
        if (!seed.empty()) sql(seed);
        if (!seedValues.empty()) sql(seedValues);
        Outcome out;
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            SyncRequest req;
            const auto decoded = decodeSyncRequest(bodies[k], req);
            EXPECT_TRUE(decoded) << bodies[k];
            if (!decoded) return out;
            // A time that normalizes to 0 has two effects: the batch counts as an initial sync,
            // and since stays empty below, so the read has no lower bound.
            const std::int64_t lastSync = normalizeTimestamp(req.lastSyncTimestamp, 0, now, skewMs);
            const SyncBatch batch{now, lastSync == 0, devices[k], copyFromRows, skewMs};
            std::optional<std::vector<OrphanValue>> orphans;
            LostIds lost;
            if (reference) {
                std::vector<OrphanValue> got;
                const postgres::TxCallback cb =
                    [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
                    // Cleared on entry so that the ids come from a single pass of the callback.
                    lost = {};
                    auto r = co_await referenceApply(tx, batch, req, lost);
                    if (!r) co_return r.error();
                    got = std::move(*r);
                    co_return base::Result<void>{};
                };
                // An empty optional marks a failed sync, an empty vector a sync without orphans.
                // got may be filled and the commit still fail, so it is moved only on success.
                if (run(postgres::WithTx(&pool(), cb))) orphans = std::move(got);
            } else {
                orphans = applySetBased(batch, req, nullptr, &lost);
            }
            if (!orphans) {
                // A failed sync still takes its place, which keeps reply k next to request k, and
                // the loop goes on with the rows the earlier syncs left.
                out.replies.push_back("failed");
                continue;
            }
            const std::optional<std::int64_t> since =
                lastSync != 0 ? std::optional<std::int64_t>(lastSync) : std::nullopt;
            // Both replies come from the same reader: they differ only when the lost ids do.
            out.replies.push_back(replyOf(since, *orphans, lost));
        }
        out.state = dumpState();
        return out;
    }
};

TEST_F(SyncDifferential, SetBasedApplyMatchesOneByOne) {
    constexpr int kSeeds = 250;
    int failedSyncs = 0;
    int syncs = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        // Read once per seed: with a clock read in each run, the same body could normalize to
        // different times on the two sides.
        const std::int64_t now = base::nowMillis();
        Generator gen(static_cast<std::uint64_t>(seed), now);
        const std::int64_t skewMs = gen.chance(30) ? 60000 : 0;
        const std::string seedSql = gen.seedScript();
        const std::string seedValues = gen.seedValues();
        std::vector<std::string> bodies;
        std::vector<std::string> devices;
        const int requests = 1 + gen.pick(3);
        for (int k = 0; k < requests; ++k) {
            bodies.push_back(gen.request());
            const char* const names[] = {"dev-a", "dev-b", ""};
            devices.emplace_back(names[gen.pick(3)]);
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        // referenceApply doesn't read the COPY threshold, so the 0 has no effect on this side.
        const Outcome want = runAll(true, 0, seedSql, seedValues, bodies, devices, now, skewMs);
        // Requests this small take array parameters by default; every other seed loads them
        // through COPY instead, so both ways are compared with the reference.
        const std::size_t copyFromRows = seed % 2 == 0 ? 0 : store::kCopyFromRows;
        SCOPED_TRACE(copyFromRows == 0 ? "through COPY" : "through arrays");
        const Outcome got =
            runAll(false, copyFromRows, seedSql, seedValues, bodies, devices, now, skewMs);
        ASSERT_EQ(got.replies.size(), want.replies.size());
        // Replies are compared before the tables, so a failure names the first request whose
        // outcome differs.
        for (std::size_t k = 0; k < want.replies.size(); ++k) {
            SCOPED_TRACE("request " + std::to_string(k) + ": " + bodies[k]);
            ASSERT_EQ(got.replies[k], want.replies[k]);
            ++syncs;
            if (want.replies[k] == "failed") ++failedSyncs;
        }
        ASSERT_EQ(got.state, want.state) << "requests:\n"
                                         << [&] {
                                                std::string all;
                                                for (const auto& b : bodies) all += b + "\n";
                                                return all;
                                            }();
    }
    // The generator must exercise both outcomes, or the comparison proves little.
    EXPECT_GT(failedSyncs, 0);
    // A failed sync compares little more than the word failed, so too many would hollow out the
    // test. With two requests per seed on average, 250 seeds give about 500 syncs, of which fewer
    // than about 250 may fail.
    EXPECT_LT(failedSyncs, syncs / 2);
}

}  // namespace
}  // namespace wgk::sync
