// Sync ingest: the server's POST /api/sync beside PostgreSQL applying the same records with
// the same set-based statements sent straight through libpq, and the server's peak memory
// during a sync of nearly the largest body it takes. Not part of the test suite.
//
// Usage: sync_ingest SERVER_URL DATABASE_URL SERVER_PID
// The database is the server's (schema in place); the bench stores its own device token.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <libpq-fe.h>

#include "store/detail/array_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using wgk::store::detail::ArrayText;

// Sent in clear by postSync; main stores its SHA-256 in api_tokens before the first request.
constexpr const char* kToken = "sync-ingest-bench-token";

// Describes a data set by its sizes alone. Every id is computed from indexes, so the JSON sent to
// the server and the arrays built by applyDirect name the same records, and a copy with a later
// time describes the same rows changed.
struct Payload {
    int lists;
    int fieldsPerList;
    int itemsPerList;
    std::int64_t time;  // every record's createdAt and updatedAt
    std::string valueText;

    // Ids nest, which keeps them unique across lists: value(3, 7, 2) is "list-3-item-7-value-2".
    std::string list(int l) const { return "list-" + std::to_string(l); }
    std::string field(int l, int f) const { return list(l) + "-field-" + std::to_string(f); }
    std::string item(int l, int i) const { return list(l) + "-item-" + std::to_string(i); }
    std::string value(int l, int i, int f) const {
        return item(l, i) + "-value-" + std::to_string(f);
    }
    // Each item has one value for every field of its list. With 50 lists, 10 fields and 200 items:
    // 50 + 500 + 10,000 + 100,000 = 110,550. The casts make the products size_t, so they do not
    // overflow int.
    std::size_t records() const {
        const std::size_t fields = static_cast<std::size_t>(lists) * fieldsPerList;
        const std::size_t items = static_cast<std::size_t>(lists) * itemsPerList;
        return lists + fields + items + items * fieldsPerList;
    }

    // Builds the request body for the whole data set. Nothing is escaped, so valueText must not
    // contain quotes, backslashes or control characters. A lastSync of 0 stands for a device's
    // first sync.
    std::string json(std::int64_t lastSync) const {
        std::string out = "{\"lastSyncTimestamp\":" + std::to_string(lastSync) + ",\"lists\":[";
        const std::string t = std::to_string(time);
        for (int l = 0; l < lists; ++l) {
            if (l) out += ',';
            out += "{\"id\":\"" + list(l) + "\",\"name\":\"List " + std::to_string(l) +
                   "\",\"createdAt\":" + t + ",\"updatedAt\":" + t + ",\"isDeleted\":false}";
        }
        out += "],\"fields\":[";
        // In the nested loops no single index tells where an array begins, so this flag decides on
        // the comma; it is set again for each array.
        bool first = true;
        for (int l = 0; l < lists; ++l) {
            for (int f = 0; f < fieldsPerList; ++f) {
                if (!first) out += ',';
                first = false;
                out += "{\"id\":\"" + field(l, f) + "\",\"name\":\"Field " + std::to_string(f) +
                       "\",\"fieldType\":\"TEXT\",\"fieldOptions\":\"\",\"alignment\":\"start\","
                       "\"listId\":\"" +
                       list(l) + "\",\"order\":" + std::to_string(f) + ",\"createdAt\":" + t +
                       ",\"updatedAt\":" + t + ",\"isDeleted\":false}";
            }
        }
        out += "],\"items\":[";
        first = true;
        for (int l = 0; l < lists; ++l) {
            for (int i = 0; i < itemsPerList; ++i) {
                if (!first) out += ',';
                first = false;
                out += "{\"id\":\"" + item(l, i) + "\",\"listId\":\"" + list(l) +
                       "\",\"createdAt\":" + t + ",\"updatedAt\":" + t + ",\"isDeleted\":false}";
            }
        }
        // Values refer to the items and fields written above by the same id functions, so every
        // reference has its record in this body.
        out += "],\"itemValues\":[";
        first = true;
        for (int l = 0; l < lists; ++l) {
            for (int i = 0; i < itemsPerList; ++i) {
                for (int f = 0; f < fieldsPerList; ++f) {
                    if (!first) out += ',';
                    first = false;
                    out += "{\"id\":\"" + value(l, i, f) + "\",\"itemId\":\"" + item(l, i) +
                           "\",\"fieldId\":\"" + field(l, f) + "\",\"value\":\"" + valueText +
                           "\",\"updatedAt\":" + t + "}";
                }
            }
        }
        out += "]}";
        return out;
    }
};

// ---- libpq, blocking: the database's own cost of the statements ----

class Db {
public:
    // Throws when the connection cannot be made, so an existing Db has had a working connection.
    explicit Db(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    }
    ~Db() { PQfinish(conn_); }

    // Runs one statement and returns how many rows came back, 0 for a command that returns none.
    // The rows themselves are dropped: the callers need the cost of fetching them, and
    // applyDirect's FETCH loop needs the count. Throws on any error.
    int exec(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        // Only pointers are collected; params owns the text and outlives the call.
        for (const auto& p : params) values.push_back(p.c_str());
        // No parameter types are given, so PostgreSQL infers them, with the help of casts such as
        // $1::text[] in the statements. All values travel as text in both directions.
        PGresult* r = PQexecParams(conn_,
                                   sql.c_str(),
                                   static_cast<int>(values.size()),
                                   nullptr,
                                   values.data(),
                                   nullptr,
                                   nullptr,
                                   0);
        const auto st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            // Copied first, because PQclear frees the message together with the result.
            const std::string msg = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error(sql.substr(0, 60) + ": " + msg);
        }
        const int n = PQntuples(r);
        PQclear(r);
        return n;
    }

private:
    PGconn* conn_;
};

// The reference: the set-based `unnest` statements a sync of this payload took when these
// figures began (per kind an insert attempt, and on a re-sync a locking read and an update;
// then the notifications and the reply's reads), with the server's parameters. The server now
// loads large sets through COPY and, after a device's first sync, reads before it inserts;
// the reference stays fixed so that its figures stay comparable.
void applyDirect(Db& db, const Payload& p, bool existing, std::int64_t lastSync) {
    const std::string t = std::to_string(p.time);
    // All the writes share one transaction. An error leaves through exec's exception, main ends
    // the run, and closing the connection rolls the transaction back.
    db.exec("BEGIN");
    {  // lists
        // One array per column. unnest pairs them by position, so each must receive exactly one
        // element per record, in the same order.
        ArrayText id, name, c, u, d;
        for (int l = 0; l < p.lists; ++l) {
            id.text(p.list(l));
            name.text("List " + std::to_string(l));
            c.integer(p.time);
            u.integer(p.time);
            d.integer(0);
        }
        // Kept in a variable because the insert, the locking read and the update all send it.
        const std::string ids = id.finish();
        // Rows whose id exists are left as they are, and RETURNING lists just the new ones. On a
        // re-sync this attempt inserts nothing, and the update below does the work.
        db.exec(
            "INSERT INTO lists (id, name, createdat, updatedat, isdeleted)\n"
            "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[], "
            "$5::integer[])\nON CONFLICT (id) DO NOTHING\nRETURNING id",
            {ids, name.finish(), c.finish(), u.finish(), d.finish()});
        if (existing) {
            // Locks the rows in byte order of their ids, whatever the database's locale.
            // Transactions that take the same rows in one fixed order cannot deadlock on them.
            db.exec(
                "SELECT id, updatedat, '', '', isdeleted FROM lists WHERE id = ANY($1::text[])\n"
                "ORDER BY id COLLATE \"C\" FOR UPDATE",
                {ids});
            // Filled again because the insert passed its finished arrays on without keeping them.
            // createdat has no array here, as an update leaves it alone.
            ArrayText nm, uu, dd;
            for (int l = 0; l < p.lists; ++l) {
                nm.text("List " + std::to_string(l));
                uu.integer(p.time);
                dd.integer(0);
            }
            // The last condition lets the newer record win, and the incoming one on a tie: a
            // stored updatedat of 100 is replaced by 100 or 101 but not by 99. writtenat = DEFAULT
            // evaluates the column's default anew.
            db.exec(
                "UPDATE lists SET name = s.name, updatedat = s.updatedat, isdeleted = "
                "s.isdeleted, writtenat = DEFAULT\nFROM unnest($1::text[], $2::text[], "
                "$3::bigint[], "
                "$4::integer[])\nAS s(id, name, updatedat, isdeleted)\nWHERE lists.id = s.id "
                "AND s.updatedat >= lists.updatedat",
                {ids, nm.finish(), uu.finish(), dd.finish()});
        }
    }
    {  // fields
        // Ten columns, so ten arrays, again filled in step.
        ArrayText id, name, type, opt, al, list, ord, c, u, d;
        for (int l = 0; l < p.lists; ++l) {
            for (int f = 0; f < p.fieldsPerList; ++f) {
                id.text(p.field(l, f));
                name.text("Field " + std::to_string(f));
                type.text("TEXT");
                opt.text("");
                al.text("start");
                list.text(p.list(l));
                // A field's position in its list is its index f, as in the JSON.
                ord.integer(f);
                c.integer(p.time);
                u.integer(p.time);
                d.integer(0);
            }
        }
        const std::string ids = id.finish();
        // Finished once and kept, because the update sends these again. The list ids and creation
        // times go to the insert alone.
        const std::string names = name.finish(), types = type.finish(), opts = opt.finish(),
                          als = al.finish(), ords = ord.finish(), us = u.finish(), ds = d.finish();
        db.exec(
            "INSERT INTO fields\n(id, name, fieldtype, fieldoptions, alignment, listid, "
            "\"order\", createdat, updatedat, isdeleted)\nSELECT * FROM unnest($1::text[], "
            "$2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::bigint[], "
            "$8::bigint[], $9::bigint[], $10::integer[])\nON CONFLICT (id) DO NOTHING\n"
            "RETURNING id",
            {ids, names, types, opts, als, list.finish(), ords, c.finish(), us, ds});
        if (existing) {
            db.exec(
                "SELECT id, updatedat, listid, '', isdeleted FROM fields WHERE id = "
                "ANY($1::text[])\nORDER BY id COLLATE \"C\" FOR UPDATE",
                {ids});
            // listid and createdat are not set, so a re-sync changes a field's properties but
            // neither its list nor its creation time.
            db.exec(
                "UPDATE fields SET name = s.name, fieldtype = s.fieldtype, fieldoptions = "
                "s.fieldoptions,\nalignment = s.alignment, \"order\" = s.ord, updatedat = "
                "s.updatedat, isdeleted = s.isdeleted, writtenat = DEFAULT\nFROM "
                "unnest($1::text[], $2::text[], "
                "$3::text[], $4::text[], $5::text[], $6::bigint[], $7::bigint[], "
                "$8::integer[])\nAS s(id, name, fieldtype, fieldoptions, alignment, ord, "
                "updatedat, isdeleted)\nWHERE fields.id = s.id AND s.updatedat >= "
                "fields.updatedat",
                {ids, names, types, opts, als, ords, us, ds});
        }
    }
    {  // items
        ArrayText id, list, c, u, d;
        for (int l = 0; l < p.lists; ++l) {
            for (int i = 0; i < p.itemsPerList; ++i) {
                id.text(p.item(l, i));
                list.text(p.list(l));
                c.integer(p.time);
                u.integer(p.time);
                d.integer(0);
            }
        }
        // The ids, times and flags serve both the insert and the update; the list ids are needed
        // just once.
        const std::string ids = id.finish(), us = u.finish(), ds = d.finish();
        db.exec(
            "INSERT INTO items (id, listid, createdat, updatedat, isdeleted)\nSELECT * FROM "
            "unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[], $5::integer[])\nON "
            "CONFLICT (id) DO NOTHING\nRETURNING id",
            {ids, list.finish(), c.finish(), us, ds});
        if (existing) {
            db.exec(
                "SELECT id, updatedat, '', '', isdeleted FROM items WHERE id = "
                "ANY($1::text[])\nORDER BY id COLLATE \"C\" FOR UPDATE",
                {ids});
            // An item has no text of its own, so the time and the deleted flag are all there is to
            // change.
            db.exec(
                "UPDATE items SET updatedat = s.updatedat, isdeleted = s.isdeleted, writtenat = "
                "DEFAULT\nFROM "
                "unnest($1::text[], $2::bigint[], $3::integer[]) AS s(id, updatedat, "
                "isdeleted)\nWHERE items.id = s.id AND s.updatedat >= items.updatedat",
                {ids, us, ds});
        }
    }
    {  // values
        // Ids of the parent records, each once: for 100,000 values that is 500 fields and 10,000
        // items.
        ArrayText fieldIds, itemIds;
        for (int l = 0; l < p.lists; ++l) {
            for (int f = 0; f < p.fieldsPerList; ++f) fieldIds.text(p.field(l, f));
            for (int i = 0; i < p.itemsPerList; ++i) itemIds.text(p.item(l, i));
        }
        // This read and the next look up the parents the values refer to. Their rows are not used
        // here; they are run for their cost.
        db.exec("SELECT id, listid FROM fields WHERE id = ANY($1::text[])", {fieldIds.finish()});
        db.exec("SELECT id FROM items WHERE id = ANY($1::text[])", {itemIds.finish()});
        ArrayText id, item, field, value, u;
        // The same nesting as in json(), so both sides present the values in the same order.
        for (int l = 0; l < p.lists; ++l) {
            for (int i = 0; i < p.itemsPerList; ++i) {
                for (int f = 0; f < p.fieldsPerList; ++f) {
                    id.text(p.value(l, i, f));
                    item.text(p.item(l, i));
                    field.text(p.field(l, f));
                    value.text(p.valueText);
                    u.integer(p.time);
                }
            }
        }
        const std::string ids = id.finish(), values = value.finish(), us = u.finish();
        db.exec(
            "INSERT INTO item_values (id, itemid, fieldid, value, updatedat)\nSELECT * FROM "
            "unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::bigint[])\nON "
            "CONFLICT (id) DO NOTHING\nRETURNING id",
            {ids, item.finish(), field.finish(), values, us});
        // As for the other kinds, lock first and then update under the updatedat condition. The
        // item and field a value belongs to stay as they were.
        if (existing) {
            db.exec(
                "SELECT id, updatedat, itemid, fieldid, 0 FROM item_values WHERE id = "
                "ANY($1::text[])\nORDER BY id COLLATE \"C\" FOR UPDATE",
                {ids});
            db.exec(
                "UPDATE item_values SET value = s.value, updatedat = s.updatedat, writtenat = "
                "DEFAULT\nFROM "
                "unnest($1::text[], $2::text[], $3::bigint[]) AS s(id, value, updatedat)\n"
                "WHERE item_values.id = s.id AND s.updatedat >= item_values.updatedat",
                {ids, values, us});
        }
    }
    {  // notifications, one per record, in a savepoint
        ArrayText id, ev, et, eid, lid, c;
        // Seeded anew on each call, so the ids differ between rounds and between the two syncs of
        // a round.
        std::mt19937_64 rng(std::random_device{}());
        // Adds one notification to all six arrays at once, which keeps them in step. The event
        // type depends on existing: "created" on a first sync, "updated" on a re-sync.
        auto add = [&](const char* entity, const std::string& eId, const std::string& lId) {
            // Random like the server's, which matters to the primary key's index.
            char buf[40];
            // Two 64-bit numbers of 16 hex digits each make 32 characters; with the terminator
            // that fits in the 40 of buf.
            std::snprintf(buf,
                          sizeof buf,
                          "%016llx%016llx",
                          static_cast<unsigned long long>(rng()),
                          static_cast<unsigned long long>(rng()));
            id.text(buf);
            ev.text(existing ? "updated" : "created");
            et.text(entity);
            eid.text(eId);
            lid.text(lId);
            c.integer(p.time);
        };
        // Produces as many notifications as records() counts: with 10 fields and 200 items a list
        // gives 1 + 10 + 200 + 2,000 = 2,211, and 50 lists give 110,550.
        for (int l = 0; l < p.lists; ++l) {
            add("list", p.list(l), p.list(l));
            for (int f = 0; f < p.fieldsPerList; ++f) add("field", p.field(l, f), p.list(l));
            for (int i = 0; i < p.itemsPerList; ++i) add("item", p.item(l, i), p.list(l));
            for (int i = 0; i < p.itemsPerList; ++i) {
                for (int f = 0; f < p.fieldsPerList; ++f) {
                    add("value", p.value(l, i, f), p.list(l));
                }
            }
        }
        // A savepoint would allow this insert to be undone without losing the records. Here a
        // failure throws and ends the run, so it is present for its cost.
        db.exec("SAVEPOINT wgk_sp_1");
        // The device id is one plain parameter repeated for all rows, and matches the X-Device-Id
        // header postSync sends. NULLIF stores an empty entity or list id as NULL.
        db.exec(
            "INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, entityid, "
            "listid, createdat)\nSELECT n.id, $1::text, n.eventtype, n.entitytype, "
            "NULLIF(n.entityid, ''), NULLIF(n.listid, ''), n.createdat\nFROM "
            "unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
            "$7::bigint[])\nAS n(id, eventtype, entitytype, entityid, listid, createdat)",
            {"bench",
             id.finish(),
             ev.finish(),
             et.finish(),
             eid.finish(),
             lid.finish(),
             c.finish()});
        db.exec("RELEASE SAVEPOINT wgk_sp_1");
    }
    db.exec("COMMIT");

    // The changes read after the commit, through the same cursors.
    db.exec("BEGIN");
    // Paired by index with orders below: entry k of one belongs to entry k of the other, with the
    // WHERE clause placed between them when there is one.
    const char* const selects[] = {
        "SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists",
        ("SELECT id, name, fieldtype, COALESCE(fieldoptions, ''), COALESCE(alignment, 'start'), "
         "listid, \"order\", createdat, updatedat, COALESCE(isdeleted, 0) FROM fields"),
        "SELECT id, listid, createdat, updatedat, COALESCE(isdeleted, 0) FROM items",
        "SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values",
    };
    const char* const orders[] = {" ORDER BY updatedat DESC, id",
                                  " ORDER BY \"order\" ASC, id",
                                  " ORDER BY updatedat DESC, id",
                                  " ORDER BY updatedat ASC, id"};
    for (int k = 0; k < 4; ++k) {
        const std::string cursor = "wgk_bench_" + std::to_string(k);
        std::string sql = "DECLARE " + cursor + " NO SCROLL CURSOR FOR " + selects[k];
        // A first sync reads the tables whole. A re-sync reads from the cursor time on, and as
        // main sets the second payload's time to last + 1, all of its records qualify.
        if (lastSync != 0) {
            db.exec(sql + " WHERE updatedat >= $1" + orders[k], {std::to_string(lastSync)});
        } else {
            db.exec(sql + orders[k]);
        }
        // A batch of fewer than 10,000 rows is the last. With 100,000 values this makes ten full
        // fetches and an eleventh that returns none and ends the loop.
        while (db.exec("FETCH FORWARD 10000 FROM " + cursor) == 10000) {
        }
    }
    // Also closes the four cursors, which live no longer than their transaction.
    db.exec("COMMIT");
}

// ---- the server, over HTTP ----

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    // libcurl calls this for each piece of the reply, in order. Returning anything but the full
    // size would make it abort the transfer.
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Posts one body and returns the reply's. A transport failure throws, but an HTTP error does not:
// it shows in status, which the caller has to check. Each call has its own handle and so its own
// connection, whose setup is part of the measured time.
std::string postSync(const std::string& url, const std::string& body, long* status) {
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-Device-Id: bench");
    // An empty Expect header stops libcurl from announcing a large body with "Expect:
    // 100-continue" and waiting for the server's go-ahead, which could add up to a second to the
    // timing.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, (url + "/api/sync").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so body must live until
    // curl_easy_perform returns. The size is set separately, which spares it from measuring the
    // text.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Thrown after the handle and the header list are freed, so the error path releases them too.
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    return reply;
}

// Takes the last occurrence of the key. Its quotes, 15 letters and colon make 18 characters, and
// stoll stops at the first character after the digits. The result serves as the next request's
// lastSyncTimestamp.
std::int64_t serverTimestamp(const std::string& reply) {
    const auto at = reply.rfind("\"serverTimestamp\":");
    if (at == std::string::npos) throw std::runtime_error("reply without serverTimestamp");
    return std::stoll(reply.substr(at + 18));
}

// The key includes its colon, as in "VmRSS:", and must start the line. Returns the number in kB,
// or -1 when the process or the line is missing.
long procKiB(int pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Sorts its own copy and takes the middle element: index 1 of three, and the upper of the two
// middle ones for an even count. The input must not be empty, as v[0] would not exist.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Empties the records and their notifications. api_tokens is not in the list, so the bench's token
// stays valid between stages.
void truncateAll(Db& db) {
    db.exec("TRUNCATE lists, fields, items, item_values, notifications");
}

}  // namespace

// Takes three measurements in turn: full syncs against the direct statements, small increments
// after a first sync, and peak memory. Each begins by truncating the tables, so the database must
// hold nothing worth keeping. Any failure ends the run with exit code 1.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SERVER_URL DATABASE_URL SERVER_PID\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int pid = std::atoi(argv[3]);
    try {
        Db db(argv[2]);
        // ON CONFLICT DO NOTHING lets the bench run again on a database that already holds its
        // token.
        db.exec(
            "INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256($1::bytea), "
            "'hex')) ON CONFLICT DO NOTHING",
            {kToken});
        // Has to come before the first easy handle and before other threads use libcurl.
        curl_global_init(CURL_GLOBAL_ALL);

        const std::int64_t t0 = 1'700'000'000'000;
        Payload first{50, 10, 200, t0, "some cell text"};
        // The same ids as first; each round gives it a new time, which turns it into a change of
        // every record.
        Payload second = first;
        std::printf("payload: %zu records per sync\n", first.records());

        // Server and database alone take turns, each on an emptied database, and the median
        // of three rounds is reported: the machine's other load moves single runs a lot.
        // WGK_BENCH_SYNC_ROUNDS=0 runs the memory figure alone (for a profiler on the server).
        const char* roundsEnv = std::getenv("WGK_BENCH_SYNC_ROUNDS");
        // Unset or empty means 3. With 0 the loop and its report are skipped, while the increments
        // and the memory figure below still run.
        const int rounds = roundsEnv && *roundsEnv ? std::atoi(roundsEnv) : 3;
        std::vector<double> serverFirst, serverSecond, directFirst, directSecond;
        std::size_t bodyBytes = 0;
        std::size_t replyFirst = 0;
        std::size_t replySecond = 0;
        for (int round = 0; round < rounds; ++round) {
            // The server: a first sync, then every record again, changed after it.
            truncateAll(db);
            // Built before the clock starts, so making the JSON is not charged to the server.
            const std::string body1 = first.json(0);
            long status = 0;
            auto a = Clock::now();
            const std::string reply1 = postSync(url, body1, &status);
            auto b = Clock::now();
            if (status != 200) throw std::runtime_error("first sync: " + std::to_string(status));
            serverFirst.push_back(seconds(a, b));
            const std::int64_t last = serverTimestamp(reply1);
            // One past the server's own timestamp, so the second sync's records lie after the
            // device's cursor.
            second.time = last + 1;
            const std::string body2 = second.json(last);
            a = Clock::now();
            const std::string reply2 = postSync(url, body2, &status);
            b = Clock::now();
            if (status != 200) throw std::runtime_error("second sync: " + std::to_string(status));
            serverSecond.push_back(seconds(a, b));
            // Overwritten in each round, so the report shows the sizes of the last one.
            bodyBytes = body1.size();
            replyFirst = reply1.size();
            replySecond = reply2.size();

            // The database alone, the same statements.
            truncateAll(db);
            // Unlike the server's timing, this span includes building the parameters, since
            // applyDirect fills its arrays as it goes.
            a = Clock::now();
            applyDirect(db, first, false, 0);
            b = Clock::now();
            directFirst.push_back(seconds(a, b));
            a = Clock::now();
            // Uses the time and cursor of the server's second sync in this round, so both sides
            // update the same rows to the same state.
            applyDirect(db, second, true, last);
            b = Clock::now();
            directSecond.push_back(seconds(a, b));
        }
        if (rounds > 0) {
            // Reached with at least one round, which median needs.
            const double sf = median(serverFirst), ss = median(serverSecond);
            const double df = median(directFirst), ds = median(directSecond);
            std::printf("body %.1f MiB; reply: first %.1f MiB, second %.1f MiB\n",
                        bodyBytes / 1048576.0,
                        replyFirst / 1048576.0,
                        replySecond / 1048576.0);
            // A ratio above 1 means the server took longer than the bare statements: 3 s against 2
            // s prints 1.50.
            std::printf("first sync:  server %.3f s, direct %.3f s, ratio %.2f (median of %d)\n",
                        sf,
                        df,
                        sf / df,
                        rounds);
            std::printf("second sync: server %.3f s, direct %.3f s, ratio %.2f (median of %d)\n",
                        ss,
                        ds,
                        ss / ds,
                        rounds);
        }

        // A device's next syncs right after a first sync that filled fresh tables, long before
        // autovacuum looks at them: 100 values changed and pushed, then pulled, five times.
        {
            // Starts from empty tables and one first sync, which is not timed here; its timestamp
            // becomes the device's cursor.
            truncateAll(db);
            long status = 0;
            const std::string reply0 = postSync(url, first.json(0), &status);
            if (status != 200) throw std::runtime_error("fresh sync: " + std::to_string(status));
            std::int64_t since = serverTimestamp(reply0);
            std::vector<double> pushes, pulls;
            for (int k = 0; k < 5; ++k) {
                std::string body =
                    "{\"lastSyncTimestamp\":" + std::to_string(since) + ",\"itemValues\":[";
                for (int j = 0; j < 100; ++j) {
                    // Spreads the 100 values over all lists: j = 73 gives list 23 and item 1, so
                    // with 50 lists the first two items of each list are touched, in field 0.
                    const int l = j % first.lists;
                    const int i = j / first.lists;
                    // updatedAt grows with k, from t0 + 1 to t0 + 5, so each push is newer than
                    // the values it replaces. A push that was not newer could be taken as stale.
                    body += std::string(j ? "," : "") + "{\"id\":\"" + first.value(l, i, 0) +
                            "\",\"itemId\":\"" + first.item(l, i) + "\",\"fieldId\":\"" +
                            first.field(l, 0) + "\",\"value\":\"changed " + std::to_string(k) +
                            "\",\"updatedAt\":" + std::to_string(t0 + 1 + k) + "}";
                }
                body += "]}";
                auto a = Clock::now();
                const std::string pushed = postSync(url, body, &status);
                auto b = Clock::now();
                if (status != 200) throw std::runtime_error("push: " + std::to_string(status));
                pushes.push_back(seconds(a, b) * 1000);
                a = Clock::now();
                // Pulls with the cursor the push used, so it asks for the span in which the push
                // was made. The body has no records.
                postSync(url, "{\"lastSyncTimestamp\":" + std::to_string(since) + "}", &status);
                b = Clock::now();
                if (status != 200) throw std::runtime_error("pull: " + std::to_string(status));
                pulls.push_back(seconds(a, b) * 1000);
                // Moved on after the pull, and from the push's reply, so the next round starts
                // where this push ended.
                since = serverTimestamp(pushed);
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
            // The first push and pull are shown apart from the medians because they meet the
            // tables in their freshest state.
            std::printf(
                "increments right after a first sync, 100 values: push first %.1f ms, median "
                "%.1f ms; pull first %.1f ms, median %.1f ms\n",
                pushes.front(),
                median(pushes),
                pulls.front(),
                median(pulls));
        }

        // Peak memory of the server during a first sync of a body just under 50 MiB.
        truncateAll(db);
        Payload big{50, 10, 200, t0, "some cell text"};
        std::string bigBody = big.json(0);
        // 52,428,800 bytes are 50 MiB. Items are scaled by the missing proportion: 200 items
        // giving 20 MiB become 200 * 48.5 / 20 = 485, plus 1. The 1 guarantees progress, and the
        // loop repeats because lists and fields do not grow along and one step can fall short.
        while (bigBody.size() < 52428800 * 0.97) {
            big.itemsPerList = static_cast<int>(big.itemsPerList * 52428800.0 * 0.97 /
                                                static_cast<double>(bigBody.size())) +
                               1;
            bigBody = big.json(0);
        }
        // Steps back if the scaling overshot the limit. Five items fewer per list remove 250 items
        // and their 2,500 values.
        while (bigBody.size() > 52428800) {
            big.itemsPerList -= 5;
            bigBody = big.json(0);
        }
        {
            // On Linux, writing 5 here resets the process's peak resident size to its present one.
            // Without it VmHWM would still show the peak of the earlier stages. The inner scope
            // closes the file, and so flushes the write, before memory is read.
            std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
            clear << "5";
        }
        const long rssBefore = procKiB(pid, "VmRSS:");
        long status = 0;
        const auto a = Clock::now();
        const std::string bigReply = postSync(url, bigBody, &status);
        const auto b = Clock::now();
        if (status != 200) throw std::runtime_error("large sync: " + std::to_string(status));
        // The highest resident size since the reset, so it catches memory the server has already
        // given back by now.
        const long peak = procKiB(pid, "VmHWM:");
        const double bodyMiB = bigBody.size() / 1048576.0;
        // Growth over the level just before the request: from 100 MiB to a peak of 250 MiB is 150
        // MiB, which for a 50 MiB body prints as 3.00x.
        const double growthMiB = (peak - rssBefore) / 1024.0;
        std::printf(
            "large sync: %zu records, body %.1f MiB, reply %.1f MiB, %.3f s; server RSS "
            "%.1f MiB before, peak %.1f MiB: growth %.1f MiB = %.2fx the body\n",
            big.records(),
            bodyMiB,
            bigReply.size() / 1048576.0,
            seconds(a, b),
            rssBefore / 1024.0,
            peak / 1024.0,
            growthMiB,
            growthMiB / bodyMiB);
        curl_global_cleanup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_ingest: %s\n", e.what());
        return 1;
    }
    return 0;
}
