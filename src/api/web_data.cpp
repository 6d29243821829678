#include "api/web_data.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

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

void raiseLatest(std::unordered_map<std::string_view, std::int64_t>& latest,
                 std::string_view listId,
                 std::int64_t updatedAt) {
    // Only greater times replace the 0 a list starts from, so 0 and negative ones never count.
    if (updatedAt <= 0) return;
    auto& slot = latest[listId];
    slot = std::max(slot, updatedAt);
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

WebDataBody buildWebData(const WebDataRows& rows) {
    std::unordered_map<std::string_view, std::string_view> itemList;
    itemList.reserve(rows.items.size());
    std::unordered_map<std::string_view, std::int64_t> latest;
    for (const auto& f : rows.fields) raiseLatest(latest, f.listId, f.updatedAt.ms);
    for (const auto& i : rows.items) {
        itemList.emplace(i.id, i.listId);
        raiseLatest(latest, i.listId, i.updatedAt.ms);
    }
    for (const auto& v : rows.values) {
        // A value whose item is deleted (or not read) counts for no list.
        const auto owner = itemList.find(v.itemId);
        if (owner != itemList.end()) raiseLatest(latest, owner->second, v.updatedAt.ms);
    }

    json::Writer w;
    w.beginObject();
    w.key("fields");
    store::writeJSONValue(w, rows.fields);
    w.key("items");
    store::writeJSONValue(w, rows.items);
    w.key("lists");
    w.beginArray();
    for (const auto& l : rows.lists) {
        std::int64_t effective = l.updatedAt.ms;
        if (const auto it = latest.find(l.id); it != latest.end()) {
            effective = std::max(effective, it->second);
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
    w.integer(static_cast<std::int64_t>(rows.fields.size()));
    w.key("items");
    w.integer(static_cast<std::int64_t>(rows.items.size()));
    w.key("lists");
    w.integer(static_cast<std::int64_t>(rows.lists.size()));
    w.key("values");
    w.integer(static_cast<std::int64_t>(rows.values.size()));
    w.endObject();

    json::Writer values;
    // A value takes about 100 bytes; growing a buffer of megabytes by doubling copies it often.
    values.str().reserve(rows.values.size() * 128 + 2);
    store::writeJSONValue(values, rows.values);
    WebDataBody body;
    body.head = w.take();
    const std::string& array = values.str();
    body.tail.reserve(array.size() + 12);
    body.tail.append(",\"values\":").append(array).push_back('}');
    const std::string digest = sha256Hex(body.head, body.tail);
    if (!digest.empty()) body.etag = "W/\"" + digest + "\"";
    return body;
}

asio::awaitable<base::Result<WebDataRows>> readWebData(store::DB& db) {
    auto results = co_await db.pool().pipeline(store::liveReadStatements());
    for (auto& r : results) {
        if (!r) co_return r.error();
    }
    WebDataRows rows;
    auto lists = store::listsFromRows(*results[0]);
    if (!lists) co_return lists.error();
    rows.lists = std::move(*lists);
    auto fields = store::fieldsFromRows(*results[1]);
    if (!fields) co_return fields.error();
    rows.fields = std::move(*fields);
    auto items = store::itemsFromRows(*results[2]);
    if (!items) co_return items.error();
    rows.items = std::move(*items);
    auto values = store::valuesFromRows(*results[3]);
    if (!values) co_return values.error();
    rows.values = std::move(*values);
    co_return rows;
}

asio::awaitable<http::Response> handleWebData(store::DB& db, http::Request& req) {
    auto rows = co_await readWebData(db);
    if (!rows) co_return http::writeJSONError(500, kFetchFailed);
    WebDataBody body = buildWebData(*rows);
    if (body.etag.empty()) co_return http::writeJSONError(500, kFetchFailed);

    http::Response res;
    if (etagMatches(req.header("If-None-Match"), body.etag)) {
        res.status = 304;
    } else {
        // "timestamp" sits between "stats" and "values" in key order and is not in the tag.
        std::string text = std::move(body.head);
        text.reserve(text.size() + body.tail.size() + 40);
        text.append(",\"timestamp\":").append(std::to_string(base::nowMillis()));
        text.append(body.tail);
        res = http::jsonResponse(200, std::move(text));
    }
    res.headers.set("Cache-Control", "private, no-cache");
    res.headers.set("ETag", body.etag);
    co_return res;
}

}  // namespace wgk::api
