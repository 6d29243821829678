/*
 * Carries one device sync from request to reply. The handler first waits for one of a few slots,
 * then decodes the body piece by piece, applies the records in a transaction that is rerun on
 * conflicts, and finally reads back what the device should receive. The order matters: the records
 * are counted and handed to the statistics job before they are freed, and the reply is read after
 * the commit. Each way out of the handler's own checks adds to one request counter, and record
 * counters move after a commit.
 */
#include "sync/sync_routes.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/clock.hpp"
#include "base/metrics.hpp"
#include "http/device_id.hpp"
#include "http/json_reply.hpp"
#include "postgres/conflict.hpp"
#include "postgres/tx.hpp"
#include "store/notifications.hpp"
#include "store/statistics.hpp"
#include "sync/apply.hpp"
#include "sync/changes.hpp"
#include "sync/request.hpp"
#include "sync/timestamps.hpp"

namespace wgk::sync {

namespace {

// The body's Content-Length within the sync limit, or 0 when it is chunked or unreadable.
std::size_t announcedLength(const http::Request& req) {
    const std::string_view text = req.header("Content-Length");
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be one number: "120abc" stops at the "a" and gives 0, and digits too
    // large for size_t also give 0, through ec, rather than the limit.
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    // A claim of 60000000 becomes 52428800, so the decoder is not told of more than the reader
    // below is asked to accept.
    return std::min(n, static_cast<std::size_t>(kSyncBodyLimit));
}

// The first row counts requests by outcome, the second counts the records inside committed
// requests.
struct SyncMetrics {
    base::metrics::Counter ok, busy, invalid, failed;
    base::metrics::Counter applied, notApplied, orphaned;
};

const SyncMetrics& syncMetrics() {
    static const SyncMetrics m = [] {
        auto& r = base::metrics::registry();
        const auto requests = [&r](const char* outcome) {
            return r.counter(
                "wgk_sync_requests_total", "Sync requests by outcome.", {{"outcome", outcome}});
        };
        const auto records = [&r](const char* result) {
            return r.counter("wgk_sync_records_total",
                             "Records of committed syncs: applied, not applied (an equal or "
                             "newer version was stored) or orphaned (a value whose field is "
                             "missing).",
                             {{"result", result}});
        };
        // Filled by position, so this order must match the member order in SyncMetrics; a swap
        // would still compile and count under the wrong label.
        return SyncMetrics{requests("ok"),
                           requests("busy"),
                           requests("invalid"),
                           requests("failed"),
                           records("applied"),
                           records("not_applied"),
                           records("orphaned")};
    }();
    return m;
}

// Decoded as it arrives, so the body is never held beside its records.
asio::awaitable<base::Result<void>> readSyncRequest(http::Request& req, SyncRequest& request) {
    // The decoder ends with this function while the request lives on, so text the records view
    // must not belong to the decoder.
    SyncDecoder decoder(request, announcedLength(req));
    auto read =
        co_await req.readBodyInPieces(static_cast<std::size_t>(kSyncBodyLimit),
                                      [&decoder](std::string_view piece) { decoder.feed(piece); });
    if (!read) co_return read.error();
    // Feeding returns nothing that is checked here, so a decoding fault surfaces from finish,
    // after the last piece.
    co_return decoder.finish();
}

void logReceived(const SyncRequest& request) {
    if (!request.hasRecords()) return;
    std::printf("[SYNC] Received lists=%zu fields=%zu items=%zu values=%zu\n",
                request.lists.size(),
                request.fields.size(),
                request.items.size(),
                request.itemValues.size());
    std::fflush(stdout);
}

// What a committed sync leaves for its reply and its metrics.
struct Applied {
    std::vector<OrphanValue> orphans;
    // Ids of uploaded records that did not win; changesSince takes them when the reply is built.
    LostIds lost;
    std::size_t records = 0;
};

asio::awaitable<base::Result<void>> applyInTransaction(postgres::Pool& pool,
                                                       const SyncBatch& batch,
                                                       const SyncRequest& records,
                                                       Applied& out) {
    // The callback can run more than once, so it must hold no state of its own between runs. It
    // captures by reference, which works because the caller awaits this coroutine and keeps all
    // three objects alive.
    const postgres::TxCallback apply =
        [&batch, &records, &out](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        auto applied = co_await applySyncRequest(tx, batch, records, &out.records, &out.lost);
        if (!applied) co_return applied.error();
        out.orphans = std::move(*applied);
        co_return base::Result<void>{};
    };
    // A deadlock or serialization failure against a concurrent writer rolled everything back;
    // the whole transaction runs again, a few times, after a short randomised pause.
    auto committed = co_await postgres::WithTx(&pool, apply);
    // The first run is already done, so attempt starts at 1 and kConflictAttempts bounds all runs:
    // with a value of 3 there would be two retries. An error that is not a conflict ends the loop
    // at once.
    for (int attempt = 1; !committed && postgres::isConflict(committed.error()) &&
                          attempt < postgres::kConflictAttempts;
         ++attempt) {
        std::printf("[SYNC] Retrying after a conflict with a concurrent writer: %s\n",
                    committed.error().message().c_str());
        std::fflush(stdout);
        co_await postgres::pauseAfterConflict(attempt);
        committed = co_await postgres::WithTx(&pool, apply);
    }
    co_return committed;
}

// Statistics in the background: the reply does not wait for them, the next sync does not
// scan whole tables for want of them.
void analyzeInBackground(const asio::any_io_executor& ex,
                         postgres::Pool& pool,
                         const SyncRequest& records,
                         std::size_t appliedRecords) {
    // Just the counts go to the background job, since the handler frees the records soon after
    // this call.
    const store::TableGrowth growth{static_cast<std::int64_t>(records.lists.size()),
                                    static_cast<std::int64_t>(records.fields.size()),
                                    static_cast<std::int64_t>(records.items.size()),
                                    static_cast<std::int64_t>(records.itemValues.size()),
                                    static_cast<std::int64_t>(appliedRecords)};
    // Nothing awaits this job, so it gets a shared pointer that keeps the pool alive. An exception
    // is dropped, because the sync has already committed.
    asio::co_spawn(ex,
                   store::analyzeGrownTables(pool.shared_from_this(), growth),
                   [](const std::exception_ptr&) {});
}

void countRecords(const SyncMetrics& metrics, const SyncRequest& records, const Applied& applied) {
    const std::size_t recordCount = records.lists.size() + records.fields.size() +
                                    records.items.size() + records.itemValues.size();
    metrics.applied.add(applied.records);
    metrics.orphaned.add(applied.orphans.size());
    // With 10 records, 7 applied and 1 orphaned, 2 are counted here. The min keeps the unsigned
    // subtraction from wrapping to a huge count if the sum ever exceeded the total.
    metrics.notApplied.add(recordCount -
                           std::min(recordCount, applied.records + applied.orphans.size()));
}

}  // namespace

SyncRoutes::SyncRoutes(store::DB db, SyncOptions options)
    : db_(std::move(db)), options_(options), syncSlots_(kSyncSlots) {
    // On the metrics page from the start, not from the first sync.
    (void)syncMetrics();
    store::countNotificationsWritten(0);
}

asio::awaitable<http::Response> SyncRoutes::handleSync(http::Request& req) {
    const SyncMetrics& metrics = syncMetrics();
    // The body is read only once a slot is taken, so waiting requests hold no decoded bodies.
    SyncSlot slot = co_await syncSlots_.acquire();
    // An empty slot comes back when the wait was cancelled. A taken slot is held until this
    // coroutine ends, so the limit covers building the reply too.
    if (!slot) {
        metrics.busy.add();
        co_return http::writeJSONError(503, "Sync busy");
    }

    // The records are freed once applied, before the reply is built: both can be tens of
    // megabytes.
    auto request = std::make_unique<SyncRequest>();
    if (auto read = co_await readSyncRequest(req, *request); !read) {
        metrics.invalid.add();
        co_return http::writeDecodeError(read.error(), "Invalid sync request");
    }

    const std::int64_t now = base::nowMillis();
    // The fallback of 0 marks a first sync, so zero and negative times mean the same. A time in
    // seconds such as 1600000000 becomes 1600000000000, and one in the future is cut to the
    // allowed skew.
    const std::int64_t lastSync =
        normalizeTimestamp(request->lastSyncTimestamp, 0, now, options_.maxFutureSkewMs);
    SyncBatch batch{now, lastSync == 0, http::requestDeviceID(req, request->deviceId)};
    batch.maxFutureSkewMs = options_.maxFutureSkewMs;
    logReceived(*request);

    Applied applied;
    if (auto committed = co_await applyInTransaction(db_.pool(), batch, *request, applied);
        !committed) {
        std::printf("[SYNC] Failed: %s\n", committed.error().message().c_str());
        std::fflush(stdout);
        metrics.failed.add();
        co_return http::writeJSONError(500, "Sync failed");
    }
    // This and the counting below read the request, so both must come before the reset.
    analyzeInBackground(co_await asio::this_coro::executor, db_.pool(), *request, applied.records);
    countRecords(metrics, *request, applied);
    request.reset();

    ReplyBuilder reply;
    reply.writer().beginObject();
    // A first sync passes no lower bound at all, rather than a bound of 0.
    const std::optional<std::int64_t> since =
        lastSync != 0 ? std::optional<std::int64_t>(lastSync) : std::nullopt;
    auto safePoint = co_await changesSince(db_.pool(), since, applied.lost, reply);
    if (!safePoint) {
        // The upload is already committed at this point, so the request counts as failed while its
        // records stay counted as applied.
        metrics.failed.add();
        co_return http::writeJSONError(500, "Sync failed");
    }
    // The safe point from changesSince becomes the reply's serverTimestamp; the clock reading
    // taken earlier is not used for it.
    finishSyncReply(reply, applied.orphans, *safePoint);
    metrics.ok.add();
    co_return http::jsonResponse(200, reply.finish());
}

}  // namespace wgk::sync
