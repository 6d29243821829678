#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "json/writer.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/safe_point.hpp"

// The change notification log. Recording is best effort: callers hand the result of an
// enqueue straight to ignoreNotificationError and carry on.

namespace wgk::store {

/// One row of the log. Empty deviceIdOrigin, entityId and listId are NULL in the table.
struct NotificationEvent {
    std::string id;
    std::string deviceIdOrigin;
    std::string eventType;
    std::string entityType;
    std::string entityId;
    std::string listId;
    std::int64_t createdAt = 0;

    friend bool operator==(const NotificationEvent&, const NotificationEvent&) = default;
};

/// "id", "eventType", "entityType" and "createdAt" always; "deviceIdOrigin", "entityId" and
/// "listId" only when not empty. Keys in column order.
void writeJsonValue(json::Writer& w, const NotificationEvent& e);
void writeJsonValue(json::Writer& w, const std::vector<NotificationEvent>& events);

/// 32 lowercase hex digits from 16 random bytes; when the random source fails, the current
/// Unix time in nanoseconds in decimal.
std::string notificationID();

/// Inserts one notification with a new id through ex (pool or transaction). Its createdAt is
/// the database's clock as the row is written. The string_views must outlive the awaitable.
asio::awaitable<base::Result<void>> enqueueNotification(postgres::Executor ex,
                                                        std::string_view deviceId,
                                                        std::string_view eventType,
                                                        std::string_view entityType,
                                                        std::string_view entityId,
                                                        std::string_view listId);

/// Like enqueueNotification, inside a savepoint of tx: a failed insert is rolled back to the
/// savepoint, so tx stays usable and commits the caller's own work without the row.
asio::awaitable<base::Result<void>> enqueueNotificationInTx(postgres::Tx& tx,
                                                            std::string_view deviceId,
                                                            std::string_view eventType,
                                                            std::string_view entityType,
                                                            std::string_view entityId,
                                                            std::string_view listId);

/// Adds `n` to the count of notification rows written (the metrics page).
void countNotificationsWritten(std::size_t n);
/// Counts n notifications written through `ex` and has the pool's commit observer told once
/// they have committed.
void notificationsWritten(postgres::Executor ex, std::size_t n);

/// Logs a failed enqueue to stdout ("[notifications] enqueue failed: <error>"); nothing on
/// success.
void ignoreNotificationError(const base::Result<void>& r);

/// The channel on which the processes' change hubs tell each other of new rows in the log.
inline constexpr std::string_view kNotificationChannel = "wgk_notifications";

/// The most events a poll returns, unless more share the createdAt of the last one.
inline constexpr int kPollPageEvents = 500;

struct PollPage {
    std::vector<NotificationEvent> events;
    /// The safe point the events were read below (see safePoint).
    std::int64_t safePoint = 0;
    /// The database's clock when that safe point was taken; 0 when a recent one was reused.
    std::int64_t clock = 0;
};

/// The notifications with createdat strictly after since and before the safe point, in
/// (createdAt, id) order: the oldest kPollPageEvents and every other one that shares the
/// createdAt of the last of them, so a poller that goes on from the newest createdAt it saw
/// misses nothing, and a stream can resume after a named event of a group. With a
/// non-empty deviceId the device's own notifications are left out (those without origin are
/// kept).
/// The safe point may be up to safePointAge old (see recentSafePoint); with 0 it is taken
/// afresh and the page tells its clock.
asio::awaitable<base::Result<PollPage>> pollNotifications(
    postgres::Executor ex,
    std::int64_t since,
    std::string_view deviceId,
    std::chrono::milliseconds safePointAge = kSafePointReuse);

}  // namespace wgk::store
