#include "sync/changes.hpp"

#include <string_view>

#include <malloc.h>

#include "postgres/params.hpp"
#include "postgres/rows.hpp"
#include "postgres/tx.hpp"

namespace wgk::sync {

namespace {

using postgres::Params;
using postgres::Rows;

// A page of rows is a few megabytes at most, and the reply takes them over as they come.
constexpr int kPageRows = 10000;
constexpr std::size_t kPieceBytes = 1u << 20;
constexpr std::size_t kTrimBytes = 8u << 20;

// The reads of the entity store's changed-since queries (deleted rows included), as cursors.
struct Table {
    std::string_view member;
    std::string_view declare;  // the cursor over every row
    std::string_view declareSince;
    std::string_view fetch;
    void (*write)(json::Writer&, const Rows&, int);
};

void writeText(json::Writer& w, std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
}

// Integer columns arrive as PostgreSQL's decimal text, which is already JSON.
void writeNumber(json::Writer& w, std::string_view key, std::string_view v) {
    w.key(key);
    w.raw(v);
}

void writeDeleted(json::Writer& w, std::string_view v) {
    w.key("isDeleted");
    w.boolean(v != "0");
}

void writeList(json::Writer& w, const Rows& rows, int r) {
    w.beginObject();
    writeText(w, "id", rows.text(r, 0));
    writeText(w, "name", rows.text(r, 1));
    writeNumber(w, "createdAt", rows.text(r, 2));
    writeNumber(w, "updatedAt", rows.text(r, 3));
    writeDeleted(w, rows.text(r, 4));
    w.endObject();
}

void writeField(json::Writer& w, const Rows& rows, int r) {
    w.beginObject();
    writeText(w, "id", rows.text(r, 0));
    writeText(w, "name", rows.text(r, 1));
    writeText(w, "fieldType", rows.text(r, 2));
    writeText(w, "fieldOptions", rows.text(r, 3));
    writeText(w, "alignment", rows.text(r, 4));
    writeText(w, "listId", rows.text(r, 5));
    writeNumber(w, "order", rows.text(r, 6));
    writeNumber(w, "createdAt", rows.text(r, 7));
    writeNumber(w, "updatedAt", rows.text(r, 8));
    writeDeleted(w, rows.text(r, 9));
    w.endObject();
}

void writeItem(json::Writer& w, const Rows& rows, int r) {
    w.beginObject();
    writeText(w, "id", rows.text(r, 0));
    writeText(w, "listId", rows.text(r, 1));
    writeNumber(w, "createdAt", rows.text(r, 2));
    writeNumber(w, "updatedAt", rows.text(r, 3));
    writeDeleted(w, rows.text(r, 4));
    w.endObject();
}

void writeValue(json::Writer& w, const Rows& rows, int r) {
    w.beginObject();
    writeText(w, "id", rows.text(r, 0));
    writeText(w, "itemId", rows.text(r, 1));
    writeText(w, "fieldId", rows.text(r, 2));
    writeText(w, "value", rows.text(r, 3));
    writeNumber(w, "updatedAt", rows.text(r, 4));
    w.endObject();
}

#define WGK_LISTS_SELECT "SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists"
#define WGK_FIELDS_SELECT                                                                    \
    "SELECT id, name, fieldtype, COALESCE(fieldoptions, ''), COALESCE(alignment, 'start'), " \
    "listid, \"order\", createdat, updatedat, COALESCE(isdeleted, 0) FROM fields"
#define WGK_ITEMS_SELECT \
    "SELECT id, listid, createdat, updatedat, COALESCE(isdeleted, 0) FROM items"
#define WGK_VALUES_SELECT \
    "SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values"

constexpr Table kTables[] = {
    {"lists",
     "DECLARE wgk_sync_lists NO SCROLL CURSOR FOR " WGK_LISTS_SELECT " ORDER BY updatedat DESC, id",
     "DECLARE wgk_sync_lists NO SCROLL CURSOR FOR " WGK_LISTS_SELECT
     " WHERE updatedat >= $1 ORDER BY updatedat DESC, id",
     "FETCH FORWARD 10000 FROM wgk_sync_lists",
     &writeList},
    {"fields",
     "DECLARE wgk_sync_fields NO SCROLL CURSOR FOR " WGK_FIELDS_SELECT
     " ORDER BY \"order\" ASC, id",
     "DECLARE wgk_sync_fields NO SCROLL CURSOR FOR " WGK_FIELDS_SELECT
     " WHERE updatedat >= $1 ORDER BY \"order\" ASC, id",
     "FETCH FORWARD 10000 FROM wgk_sync_fields",
     &writeField},
    {"items",
     "DECLARE wgk_sync_items NO SCROLL CURSOR FOR " WGK_ITEMS_SELECT " ORDER BY updatedat DESC, id",
     "DECLARE wgk_sync_items NO SCROLL CURSOR FOR " WGK_ITEMS_SELECT
     " WHERE updatedat >= $1 ORDER BY updatedat DESC, id",
     "FETCH FORWARD 10000 FROM wgk_sync_items",
     &writeItem},
    {"itemValues",
     "DECLARE wgk_sync_values NO SCROLL CURSOR FOR " WGK_VALUES_SELECT
     " ORDER BY updatedat ASC, id",
     "DECLARE wgk_sync_values NO SCROLL CURSOR FOR " WGK_VALUES_SELECT
     " WHERE updatedat >= $1 ORDER BY updatedat ASC, id",
     "FETCH FORWARD 10000 FROM wgk_sync_values",
     &writeValue},
};

#undef WGK_LISTS_SELECT
#undef WGK_FIELDS_SELECT
#undef WGK_ITEMS_SELECT
#undef WGK_VALUES_SELECT

}  // namespace

void ReplyBuilder::settle() {
    if (w_.str().size() < kPieceBytes) return;
    std::string piece;
    // Swapping keeps the writer's comma state, which take() would reset.
    piece.swap(w_.str());
    total_ += piece.size();
    pieces_.push_back(std::move(piece));
}

std::string ReplyBuilder::finish() {
    std::string& tail = w_.str();
    std::string body;
    body.reserve(total_ + tail.size() + 1);
    std::size_t sinceTrim = 0;
    for (std::string& piece : pieces_) {
        body += piece;
        sinceTrim += piece.size();
        std::string().swap(piece);
        // The pieces come from the heap, the body (larger than any mmap threshold) does not,
        // so the freed pieces would stay resident beside the whole body; hand them back to
        // the system as the body grows.
        if (sinceTrim >= kTrimBytes) {
            malloc_trim(0);
            sinceTrim = 0;
        }
    }
    pieces_.clear();
    total_ = 0;
    body += tail;
    std::string().swap(tail);
    return body;
}

asio::awaitable<base::Result<void>> changesSince(postgres::Pool& pool,
                                                 std::optional<std::int64_t> since,
                                                 ReplyBuilder& out) {
    json::Writer& w = out.writer();
    // Cursors need a transaction; it only reads.
    const postgres::TxCallback read =
        [&w, &out, since](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        Params params;
        if (since) params.add(*since);
        const Params none;
        for (const Table& t : kTables) {
            const std::string_view declare = since ? t.declareSince : t.declare;
            auto declared = co_await tx.exec(declare, params);
            if (!declared) co_return declared.error();
            w.key(t.member);
            w.beginArray();
            for (;;) {
                auto page = co_await tx.exec(t.fetch, none);
                if (!page) co_return page.error();
                for (int r = 0; r < page->size(); ++r) t.write(w, *page, r);
                out.settle();
                if (page->size() < kPageRows) break;
            }
            w.endArray();
        }
        co_return base::Result<void>{};
    };
    co_return co_await postgres::WithTx(&pool, read);
}

void finishSyncReply(ReplyBuilder& out,
                     const std::vector<OrphanValue>& orphans,
                     std::int64_t serverTimestamp) {
    json::Writer& w = out.writer();
    w.key("orphanItemValues");
    w.beginArray();
    for (const OrphanValue& o : orphans) writeJSONValue(w, o);
    w.endArray();
    w.key("serverTimestamp");
    w.integer(serverTimestamp);
    w.endObject();
}

}  // namespace wgk::sync
