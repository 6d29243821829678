#include "sync/changes.hpp"

#include <string_view>

#include <malloc.h>

#include "postgres/executor.hpp"
#include "postgres/rows.hpp"
#include "postgres/tx.hpp"
#include "store/entity_store.hpp"
#include "store/records.hpp"
#include "store/safe_point.hpp"

namespace wgk::sync {

namespace {

constexpr std::size_t kPieceBytes = 1u << 20;
constexpr std::size_t kTrimBytes = 8u << 20;

// The reply's arrays: each kind's rows, written straight from the database's text.
struct Table {
    std::string_view member;
    store::EntityKind kind;
    void (*write)(json::Writer&, const postgres::Rows&, int);
};

constexpr Table kTables[] = {
    {"lists", store::EntityKind::kList, &store::writeRowJson<store::ListKind>},
    {"fields", store::EntityKind::kField, &store::writeRowJson<store::FieldKind>},
    {"items", store::EntityKind::kItem, &store::writeRowJson<store::ItemKind>},
    {"itemValues", store::EntityKind::kValue, &store::writeRowJson<store::ValueKind>},
};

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

asio::awaitable<base::Result<std::int64_t>> changesSince(postgres::Pool& pool,
                                                         std::optional<std::int64_t> since,
                                                         const LostIds& lost,
                                                         ReplyBuilder& out) {
    json::Writer& w = out.writer();
    const std::vector<std::string> LostIds::*const lostOf[] = {
        &LostIds::lists, &LostIds::fields, &LostIds::items, &LostIds::values};
    std::int64_t safe = 0;
    // Cursors need a transaction; it only reads.
    const postgres::TxCallback read = [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        // Before the cursors take their snapshots: whatever they miss commits with a stamp at
        // or after it, and the device's next sync asks from there.
        auto point =
            co_await store::recentSafePoint(postgres::Executor(tx), store::kSafePointReuse);
        if (!point) co_return point.error();
        safe = point->point;
        for (std::size_t k = 0; k < std::size(kTables); ++k) {
            const Table& t = kTables[k];
            const std::vector<std::string>& lostIds = lost.*lostOf[k];
            const std::vector<std::string_view> also(lostIds.begin(), lostIds.end());
            w.key(t.member);
            w.beginArray();
            const auto onPage = [&](const postgres::Rows& page) {
                for (int r = 0; r < page.size(); ++r) t.write(w, page, r);
                out.settle();
            };
            auto streamed = co_await store::streamChangedRows(tx, t.kind, since, also, onPage);
            if (!streamed) co_return streamed.error();
            w.endArray();
        }
        co_return base::Result<void>{};
    };
    auto done = co_await postgres::WithTx(&pool, read);
    if (!done) co_return done.error();
    co_return safe;
}

void finishSyncReply(ReplyBuilder& out,
                     const std::vector<OrphanValue>& orphans,
                     std::int64_t serverTimestamp) {
    json::Writer& w = out.writer();
    w.key("orphanItemValues");
    w.beginArray();
    for (const OrphanValue& o : orphans) writeJsonValue(w, o);
    w.endArray();
    w.key("serverTimestamp");
    w.integer(serverTimestamp);
    w.endObject();
}

}  // namespace wgk::sync
