#include "store/notifications.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <openssl/rand.h>

#include "base/hex.hpp"
#include "base/metrics.hpp"
#include "store/safe_point.hpp"

namespace wgk::store {
namespace {

using postgres::Params;

// Fills `out` from random bytes drawn a block at a time: a sync records a notice per record,
// and one generator call per notice cost more than building the rest of it.
bool randomBytes(unsigned char* out, std::size_t n) {
    thread_local std::array<unsigned char, 4096> block;
    thread_local std::size_t used = block.size();
    if (block.size() - used < n) {
        if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) return false;
        used = 0;
    }
    std::memcpy(out, block.data() + used, n);
    used += n;
    return true;
}

// createdat is left to its column default: the database's clock when the row is written.
constexpr std::string_view kInsertNotification =
    "INSERT INTO notifications\n"
    "(id, deviceidorigin, eventtype, entitytype, entityid, listid)\n"
    "VALUES ($1, $2, $3, $4, $5, $6)";

constexpr std::string_view kPollColumns =
    "SELECT id, deviceidorigin, eventtype, entitytype, entityid, listid, createdat\n"
    "FROM notifications\n";
// Leaves out the events of the device in parameter `param`; those without origin stay.
std::string exceptDevice(int param) {
    return " AND (deviceidorigin IS NULL OR deviceidorigin <> $" + std::to_string(param) + ")";
}

std::string pollPageStatement(bool otherDevices) {
    return std::string(kPollColumns) + "WHERE createdat > $1 AND createdat < $2" +
           (otherDevices ? exceptDevice(3) : "") + "\nORDER BY createdat LIMIT " +
           std::to_string(kPollPageEvents);
}

// Every event sharing the createdAt of a full page's last one. They lie below the safe point,
// so they had all committed before the page was read.
std::string groupStatement(bool otherDevices) {
    return std::string(kPollColumns) + "WHERE createdat = $1" +
           (otherDevices ? exceptDevice(2) : "");
}

std::optional<std::string_view> nullIfEmpty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Columns of kPollColumns; id, eventtype, entitytype and createdat are NOT NULL.
base::Result<NotificationEvent> scanNotification(const postgres::Row& row) {
    for (int c : {0, 2, 3}) {
        if (row.isNull(c)) {
            return base::Error(base::Errc::kInvalid,
                               "scan notification: column " + std::to_string(c) + " is NULL");
        }
    }
    auto createdAt = row.int64(6);
    if (!createdAt) return base::wrap("scan notification", createdAt.error());
    NotificationEvent e;
    e.id = row.text(0);
    e.deviceIdOrigin = row.text(1);
    e.eventType = row.text(2);
    e.entityType = row.text(3);
    e.entityId = row.text(4);
    e.listId = row.text(5);
    e.createdAt = *createdAt;
    return e;
}

base::Result<void> appendEvents(const postgres::Rows& rows, std::vector<NotificationEvent>& out) {
    out.reserve(out.size() + static_cast<std::size_t>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        auto e = scanNotification(rows.row(i));
        if (!e) return e.error();
        out.push_back(std::move(*e));
    }
    return {};
}

// Ties of one createdAt by id, sorted here: the database orders the page by its index on
// createdat alone, which costs it less than a sort.
void sortByTimeAndId(std::vector<NotificationEvent>& events) {
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
}

}  // namespace

void writeJsonValue(json::Writer& w, const NotificationEvent& e) {
    auto optional = [&w](std::string_view key, std::string_view v) {
        if (v.empty()) return;
        w.key(key);
        w.string(v);
    };
    w.beginObject();
    w.key("id");
    w.string(e.id);
    optional("deviceIdOrigin", e.deviceIdOrigin);
    w.key("eventType");
    w.string(e.eventType);
    w.key("entityType");
    w.string(e.entityType);
    optional("entityId", e.entityId);
    optional("listId", e.listId);
    w.key("createdAt");
    w.integer(e.createdAt);
    w.endObject();
}

void writeJsonValue(json::Writer& w, const std::vector<NotificationEvent>& events) {
    w.beginArray();
    for (const auto& e : events) {
        writeJsonValue(w, e);
    }
    w.endArray();
}

std::string notificationID() {
    unsigned char bytes[16];
    if (!randomBytes(bytes, sizeof bytes)) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return std::to_string(static_cast<std::int64_t>(ns));
    }
    return base::hexEncode(bytes);
}

asio::awaitable<base::Result<void>> enqueueNotification(postgres::Executor ex,
                                                        std::string_view deviceId,
                                                        std::string_view eventType,
                                                        std::string_view entityType,
                                                        std::string_view entityId,
                                                        std::string_view listId) {
    Params params;
    params.add(notificationID())
        .add(nullIfEmpty(deviceId))
        .add(eventType)
        .add(entityType)
        .add(nullIfEmpty(entityId))
        .add(nullIfEmpty(listId));
    auto r = co_await ex.exec(kInsertNotification, params);
    if (!r) co_return r.error();
    notificationsWritten(ex, 1);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> enqueueNotificationInTx(postgres::Tx& tx,
                                                            std::string_view deviceId,
                                                            std::string_view eventType,
                                                            std::string_view entityType,
                                                            std::string_view entityId,
                                                            std::string_view listId) {
    auto sp = co_await tx.savepoint();
    if (!sp) co_return sp.error();
    postgres::Executor ex(tx);
    auto inserted =
        co_await enqueueNotification(ex, deviceId, eventType, entityType, entityId, listId);
    if (inserted) co_return co_await sp->release();
    // Even when this rollback fails, the savepoint counts as abandoned and the transaction
    // rolls back to it before its next statement, so the caller's work is safe either way.
    auto rolledBack = co_await sp->rollback();
    (void)rolledBack;
    co_return inserted;
}

void countNotificationsWritten(std::size_t n) {
    static const auto written = base::metrics::registry().counter(
        "wgk_notifications_written_total",
        "Change notifications inserted (a transaction that rolls back later takes them along).");
    written.add(n);
}

void notificationsWritten(postgres::Executor ex, std::size_t n) {
    countNotificationsWritten(n);
    ex.observeCommit();
}

void ignoreNotificationError(const base::Result<void>& r) {
    if (r) return;
    std::fprintf(stdout, "[notifications] enqueue failed: %s\n", r.error().message().c_str());
    std::fflush(stdout);
}

asio::awaitable<base::Result<PollPage>> pollNotifications(postgres::Executor ex,
                                                          std::int64_t since,
                                                          std::string_view deviceId,
                                                          std::chrono::milliseconds safePointAge) {
    static const std::string pageStatements[] = {pollPageStatement(false), pollPageStatement(true)};
    static const std::string groupStatements[] = {groupStatement(false), groupStatement(true)};
    const int otherDevices = deviceId.empty() ? 0 : 1;
    // Taken before the events are read: every event committed after that read is stamped at
    // or after it, so nothing below it can still appear.
    auto safe = co_await recentSafePoint(ex, safePointAge);
    if (!safe) co_return safe.error();
    PollPage page;
    page.safePoint = safe->point;
    page.clock = safe->clock;
    Params params;
    params.add(since).add(page.safePoint);
    if (!deviceId.empty()) params.add(deviceId);
    auto rows = co_await ex.exec(pageStatements[otherDevices], params);
    if (!rows) co_return rows.error();
    if (auto r = appendEvents(*rows, page.events); !r) co_return r.error();
    if (rows->size() < kPollPageEvents) {
        sortByTimeAndId(page.events);
        co_return page;
    }

    // The page may have cut the group of its last createdAt: it is read again whole.
    const std::int64_t last = page.events.back().createdAt;
    Params group;
    group.add(last);
    if (!deviceId.empty()) group.add(deviceId);
    auto whole = co_await ex.exec(groupStatements[otherDevices], group);
    if (!whole) co_return whole.error();
    std::erase_if(page.events, [last](const NotificationEvent& e) { return e.createdAt == last; });
    if (auto r = appendEvents(*whole, page.events); !r) co_return r.error();
    sortByTimeAndId(page.events);
    co_return page;
}

}  // namespace wgk::store
