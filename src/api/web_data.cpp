#include "api/web_data.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/unordered/unordered_flat_map.hpp>
#include <openssl/evp.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "http/json_reply.hpp"
#include "json/writer.hpp"
#include "store/entity_store.hpp"

namespace wgk::api {

namespace {

constexpr std::string_view kFetchFailed = "Failed to fetch data";

std::string_view dropWeakPrefix(std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

std::string sha256Hex(std::string_view a, std::string_view b) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                    EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
    if (base::trimUnicodeSpace(ifNoneMatch) == "*") return true;
    const std::string_view current = dropWeakPrefix(etag);
    while (true) {
        const auto comma = ifNoneMatch.find(',');
        const std::string entry = std::string(base::trimUnicodeSpace(ifNoneMatch.substr(0, comma)));
        if (!entry.empty() && dropWeakPrefix(entry) == current) return true;
        if (comma == std::string_view::npos) return false;
        ifNoneMatch.remove_prefix(comma + 1);
    }
}

namespace {

// The latest change time of each list, kept in one slot per list that items point at, so that
// a value costs one lookup. Only times above 0 count: a slot that stays 0 changes no list.
struct ListTimes {
    boost::unordered_flat_map<std::string_view, std::size_t> listSlot;
    boost::unordered_flat_map<std::string_view, std::size_t> itemSlot;
    std::vector<std::int64_t> latest;

    std::size_t slotOf(std::string_view listId) {
        const auto [it, added] = listSlot.try_emplace(listId, latest.size());
        if (added) latest.push_back(0);
        return it->second;
    }
    void raise(std::size_t slot, std::int64_t updatedAt) {
        latest[slot] = std::max(latest[slot], updatedAt);
    }
};

// The feed's values as records (what readWebData gives).
struct RecordValues {
    const std::vector<store::ItemValue>& values;

    std::size_t size() const { return values.size(); }
    std::string_view itemId(std::size_t i) const { return values[i].itemId; }
    std::int64_t updatedAt(std::size_t i) const { return values[i].updatedAt.ms; }
    void write(json::Writer& w) const { store::writeJSONValue(w, values); }
};

// The feed's values straight from the read's rows: 100,000 values would otherwise become
// 400,000 strings that are copied once more into the reply. Checked first by checkRowValues,
// which takes what the per-list times need in the same pass over the rows.
struct RowValues {
    const postgres::Rows& rows;
    std::vector<std::string_view> itemIds;
    std::vector<std::int64_t> times;

    std::size_t size() const { return times.size(); }
    std::string_view itemId(std::size_t i) const { return itemIds[i]; }
    std::int64_t updatedAt(std::size_t i) const { return times[i]; }
    void write(json::Writer& w) const {
        w.beginArray();
        for (int r = 0; r < rows.size(); ++r) store::writeRowJSON<store::ValueKind>(w, rows, r);
        w.endArray();
    }
};

// What scanItemValue refuses: a missing column, NULL or a time that is not an integer.
base::Result<RowValues> checkRowValues(const postgres::Rows& rows) {
    constexpr int kColumns = static_cast<int>(std::size(store::ValueKind::kMembers));
    RowValues out{rows, {}, {}};
    if (rows.empty()) return out;
    if (rows.columns() != kColumns) return base::makeError("scan value: unexpected columns");
    out.itemIds.reserve(static_cast<std::size_t>(rows.size()));
    out.times.reserve(static_cast<std::size_t>(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c + 1 < kColumns; ++c) {
            if (rows.isNull(r, c)) return base::makeError("scan value: unexpected NULL");
        }
        // Refuses NULL too.
        auto t = rows.int64(r, kColumns - 1);
        if (!t) return t.error();
        out.itemIds.push_back(rows.text(r, 1));
        out.times.push_back(*t);
    }
    return out;
}

// With `between` (the reply's "timestamp" member, which the tag leaves out), the whole text goes
// into `head` with `between` in its place and `tail` stays empty: a reply of megabytes is then
// written once, not written and copied.
template <class Values>
WebDataBody buildFeed(const std::vector<store::List>& lists,
                      const std::vector<store::Field>& fields,
                      const std::vector<store::Item>& items,
                      const Values& values,
                      std::string_view between = {}) {
    ListTimes times;
    for (const auto& f : fields) times.raise(times.slotOf(f.listId), f.updatedAt.ms);
    times.itemSlot.reserve(items.size());
    for (const auto& i : items) {
        const std::size_t slot = times.slotOf(i.listId);
        times.itemSlot.emplace(i.id, slot);
        times.raise(slot, i.updatedAt.ms);
    }
    for (std::size_t v = 0; v < values.size(); ++v) {
        // A value whose item is deleted (or not read) counts for no list.
        const auto owner = times.itemSlot.find(values.itemId(v));
        if (owner != times.itemSlot.end()) times.raise(owner->second, values.updatedAt(v));
    }

    json::Writer w;
    w.beginObject();
    w.key("fields");
    store::writeJSONValue(w, fields);
    w.key("items");
    store::writeJSONValue(w, items);
    w.key("lists");
    w.beginArray();
    for (const auto& l : lists) {
        std::int64_t effective = l.updatedAt.ms;
        if (const auto it = times.listSlot.find(l.id);
            it != times.listSlot.end() && times.latest[it->second] > 0) {
            effective = std::max(effective, times.latest[it->second]);
        }
        // The list's own members in record order, then the one the feed adds.
        w.beginObject();
        w.key("id");
        w.string(l.id);
        w.key("name");
        w.string(l.name);
        w.key("createdAt");
        w.integer(l.createdAt.ms);
        w.key("updatedAt");
        w.integer(l.updatedAt.ms);
        w.key("isDeleted");
        w.boolean(l.isDeleted);
        w.key("effectiveUpdatedAt");
        w.integer(effective);
        w.endObject();
    }
    w.endArray();
    w.key("stats");
    w.beginObject();
    w.key("fields");
    w.integer(static_cast<std::int64_t>(fields.size()));
    w.key("items");
    w.integer(static_cast<std::int64_t>(items.size()));
    w.key("lists");
    w.integer(static_cast<std::int64_t>(lists.size()));
    w.key("values");
    w.integer(static_cast<std::int64_t>(values.size()));
    w.endObject();

    json::Writer valuesText;
    std::size_t headSize = 0;
    if (!between.empty()) {
        valuesText.str() = w.take();
        headSize = valuesText.str().size();
        valuesText.str().append(between);
    }
    const std::size_t tailAt = valuesText.str().size();
    // A value takes about 100 bytes; growing a buffer of megabytes by doubling copies it often.
    // The member's key and the closing brace go around the array in the same buffer, so the
    // megabytes are not copied once more (the 16 leave room for the reply's newline).
    valuesText.str().reserve(tailAt + values.size() * 128 + 16);
    valuesText.str().append(",\"values\":");
    values.write(valuesText);
    valuesText.str().push_back('}');
    WebDataBody body;
    std::string digest;
    if (between.empty()) {
        body.head = w.take();
        body.tail = valuesText.take();
        digest = sha256Hex(body.head, body.tail);
    } else {
        body.head = valuesText.take();
        const std::string_view text = body.head;
        digest = sha256Hex(text.substr(0, headSize), text.substr(tailAt));
    }
    if (!digest.empty()) body.etag = "W/\"" + digest + "\"";
    return body;
}

// The four reads in one round trip (one snapshot); the values stay as rows.
struct FeedRows {
    std::vector<store::List> lists;
    std::vector<store::Field> fields;
    std::vector<store::Item> items;
    postgres::Rows values;
};

asio::awaitable<base::Result<FeedRows>> readFeedRows(store::DB& db) {
    auto results = co_await db.pool().pipeline(store::liveReadStatements());
    for (auto& r : results) {
        if (!r) co_return r.error();
    }
    FeedRows rows;
    auto lists = store::listsFromRows(*results[0]);
    if (!lists) co_return lists.error();
    rows.lists = std::move(*lists);
    auto fields = store::fieldsFromRows(*results[1]);
    if (!fields) co_return fields.error();
    rows.fields = std::move(*fields);
    auto items = store::itemsFromRows(*results[2]);
    if (!items) co_return items.error();
    rows.items = std::move(*items);
    rows.values = std::move(*results[3]);
    co_return rows;
}

}  // namespace

WebDataBody buildWebData(const WebDataRows& rows) {
    return buildFeed(rows.lists, rows.fields, rows.items, RecordValues{rows.values});
}

asio::awaitable<base::Result<WebDataRows>> readWebData(store::DB& db) {
    auto feed = co_await readFeedRows(db);
    if (!feed) co_return feed.error();
    auto values = store::valuesFromRows(feed->values);
    if (!values) co_return values.error();
    co_return WebDataRows{std::move(feed->lists),
                          std::move(feed->fields),
                          std::move(feed->items),
                          std::move(*values)};
}

asio::awaitable<http::Response> handleWebData(store::DB& db, http::Request& req) {
    auto rows = co_await readFeedRows(db);
    if (!rows) co_return http::writeJSONError(500, kFetchFailed);
    auto values = checkRowValues(rows->values);
    if (!values) co_return http::writeJSONError(500, kFetchFailed);
    // "timestamp" sits between "stats" and "values" in key order and is not in the tag.
    const std::string timestamp = ",\"timestamp\":" + std::to_string(base::nowMillis());
    WebDataBody body = buildFeed(rows->lists, rows->fields, rows->items, *values, timestamp);
    if (body.etag.empty()) co_return http::writeJSONError(500, kFetchFailed);

    http::Response res;
    if (etagMatches(req.header("If-None-Match"), body.etag)) {
        res.status = 304;
    } else {
        res = http::jsonResponse(200, std::move(body.head));
    }
    res.headers.set("Cache-Control", "private, no-cache");
    res.headers.set("ETag", body.etag);
    co_return res;
}

}  // namespace wgk::api
