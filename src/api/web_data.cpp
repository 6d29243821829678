#include "api/web_data.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <openssl/evp.h>

#include "base/clock.hpp"
#include "base/hex.hpp"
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

// The digest of `first` followed by every piece of `rest`.
std::string sha256Hex(std::string_view first, const std::vector<std::string>& rest) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, first.data(), first.size()) == 1;
    for (const std::string& piece : rest) {
        ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    return base::hexEncode(std::span(digest, size));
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
    void writeEach(json::Writer& w) const {
        for (const auto& v : values) store::writeJsonValue(w, v);
    }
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
    void writeEach(json::Writer& w) const {
        for (int r = 0; r < rows.size(); ++r) store::writeRowJson<store::ValueKind>(w, rows, r);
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

// The feed's text, built in the order its rows arrive: the fields and items first, then the
// values a piece at a time (each while the next is still on its way), and last the lists, whose
// latest change depends on every value. `fields` and `items` must outlive it.
class FeedText {
public:
    FeedText(const std::vector<store::Field>& fields, const std::vector<store::Item>& items) {
        for (const auto& f : fields) times_.raise(times_.slotOf(f.listId), f.updatedAt.ms);
        times_.itemSlot.reserve(items.size());
        for (const auto& i : items) {
            const std::size_t slot = times_.slotOf(i.listId);
            times_.itemSlot.emplace(i.id, slot);
            times_.raise(slot, i.updatedAt.ms);
        }
        head_.beginObject();
        head_.key("fields");
        store::writeJsonValue(head_, fields);
        head_.key("items");
        store::writeJsonValue(head_, items);
        fieldCount_ = fields.size();
        itemCount_ = items.size();
        values_.str() = ",\"values\":";
        values_.beginArray();
    }

    template <class Values>
    void add(const Values& values) {
        for (std::size_t v = 0; v < values.size(); ++v) {
            // A value whose item is deleted (or not read) counts for no list.
            const auto owner = times_.itemSlot.find(values.itemId(v));
            if (owner != times_.itemSlot.end()) times_.raise(owner->second, values.updatedAt(v));
        }
        valueCount_ += values.size();
        // A value takes about 100 bytes; growing a buffer of megabytes by doubling copies it
        // often.
        values_.str().reserve(values_.str().size() + values.size() * 128);
        values.writeEach(values_);
        // The writer keeps its place between elements; only its text moves on.
        if (!values_.str().empty()) pieces_.push_back(std::exchange(values_.str(), {}));
    }

    // With `between` (the reply's "timestamp" member, which the tag leaves out), the whole text
    // goes into `head` with `between` in its place and `tail` stays empty, ready to send.
    WebDataBody finish(const std::vector<store::List>& lists, std::string_view between = {}) {
        head_.key("lists");
        head_.beginArray();
        for (const auto& l : lists) {
            std::int64_t effective = l.updatedAt.ms;
            if (const auto it = times_.listSlot.find(l.id);
                it != times_.listSlot.end() && times_.latest[it->second] > 0) {
                effective = std::max(effective, times_.latest[it->second]);
            }
            // The list's own members in record order, then the one the feed adds.
            head_.beginObject();
            store::writeJsonMembers(head_, l);
            head_.plainKey("effectiveUpdatedAt");
            head_.integer(effective);
            head_.endObject();
        }
        head_.endArray();
        head_.key("stats");
        head_.beginObject();
        head_.key("fields");
        head_.integer(static_cast<std::int64_t>(fieldCount_));
        head_.key("items");
        head_.integer(static_cast<std::int64_t>(itemCount_));
        head_.key("lists");
        head_.integer(static_cast<std::int64_t>(lists.size()));
        head_.key("values");
        head_.integer(static_cast<std::int64_t>(valueCount_));
        head_.endObject();
        values_.endArray();
        values_.str().push_back('}');
        // Values added earlier leave room at their end (see add()).
        if (pieces_.empty()) pieces_.emplace_back();
        pieces_.back().append(values_.take());

        WebDataBody body;
        const std::string digest = sha256Hex(head_.str(), pieces_);
        if (!digest.empty()) body.etag = "W/\"" + digest + "\"";
        body.head = head_.take();
        if (between.empty() && pieces_.size() == 1) {
            body.tail = std::move(pieces_.front());
            return body;
        }
        std::string& out = between.empty() ? body.tail : body.head;
        std::size_t size = out.size() + between.size() + 16;  // 16: room for the reply's newline
        for (const auto& piece : pieces_) size += piece.size();
        out.reserve(size);
        out.append(between);
        for (const auto& piece : pieces_) out.append(piece);
        return body;
    }

private:
    ListTimes times_;
    json::Writer head_;
    json::Writer values_;
    std::vector<std::string> pieces_;
    std::size_t fieldCount_ = 0;
    std::size_t itemCount_ = 0;
    std::size_t valueCount_ = 0;
};

// The feed built while its reads arrive (store::livePiecedReadStatements, whose results are
// given to take() one by one). Stays where it is once the text is begun: the text points into
// the fields and items.
struct PiecedFeed {
    std::vector<store::List> lists;
    std::vector<store::Field> fields;
    std::vector<store::Item> items;
    std::optional<FeedText> text;
    std::optional<base::Error> failure;

    void take(std::size_t index, const postgres::Rows& rows) {
        using P = store::LivePieces;
        if (index == P::kBegin) {
            // The reads start over (a statement had to be prepared afresh).
            text.reset();
            failure.reset();
        }
        if (failure) return;
        if (index == P::kLists) {
            keep(lists, store::listsFromRows(rows));
        } else if (index == P::kFields) {
            keep(fields, store::fieldsFromRows(rows));
        } else if (index == P::kItems && keep(items, store::itemsFromRows(rows))) {
            text.emplace(fields, items);
        } else if (index >= P::kFirstValues && index < P::kFirstValues + P::kValuePieces) {
            auto values = checkRowValues(rows);
            if (!values) {
                failure = values.error();
            } else if (text) {
                text->add(*values);
            }
        }
    }

private:
    template <class T>
    bool keep(std::vector<T>& out, base::Result<std::vector<T>> read) {
        if (!read) {
            failure = read.error();
            return false;
        }
        out = std::move(*read);
        return true;
    }
};

}  // namespace

WebDataBody buildWebData(const WebDataRows& rows) {
    FeedText text(rows.fields, rows.items);
    text.add(RecordValues{rows.values});
    return text.finish(rows.lists);
}

asio::awaitable<base::Result<WebDataRows>> readWebData(store::DB& db) {
    auto results = co_await db.pool().pipeline(store::liveReadStatements());
    for (auto& r : results) {
        if (!r) co_return r.error();
    }
    auto lists = store::listsFromRows(*results[0]);
    if (!lists) co_return lists.error();
    auto fields = store::fieldsFromRows(*results[1]);
    if (!fields) co_return fields.error();
    auto items = store::itemsFromRows(*results[2]);
    if (!items) co_return items.error();
    auto values = store::valuesFromRows(*results[3]);
    if (!values) co_return values.error();
    co_return WebDataRows{
        std::move(*lists), std::move(*fields), std::move(*items), std::move(*values)};
}

asio::awaitable<http::Response> handleWebData(store::DB& db, http::Request& req) {
    PiecedFeed feed;
    const auto results = co_await db.pool().pipeline(
        store::livePiecedReadStatements(),
        postgres::PipelineSync::kOnce,
        [&feed](std::size_t index, postgres::Rows& rows) { feed.take(index, rows); });
    for (const auto& r : results) {
        if (!r) co_return http::writeJSONError(500, kFetchFailed);
    }
    if (feed.failure || !feed.text) co_return http::writeJSONError(500, kFetchFailed);
    // "timestamp" sits between "stats" and "values" in key order and is not in the tag.
    const std::string timestamp = ",\"timestamp\":" + std::to_string(base::nowMillis());
    WebDataBody body = feed.text->finish(feed.lists, timestamp);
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
