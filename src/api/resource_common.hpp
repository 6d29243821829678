#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/device_id.hpp"
#include "http/json_reply.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "postgres/conflict.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/notifications.hpp"
#include "store/records.hpp"

namespace wgk::api {

/// The optional body of the delete and touch routes.
struct DeviceIdBody {
    std::string deviceId;
};

inline base::Result<void> decodeJson(json::Reader& r, DeviceIdBody& b) {
    return json::decodeObject(r, {{"deviceId", b.deviceId}});
}

/// Reads the optional body of the delete and touch routes: one that does not decode only means
/// no device id from it.
inline asio::awaitable<DeviceIdBody> decodeOptionalBody(http::Request& req) {
    DeviceIdBody body;
    if (auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        !decoded) {
        body.deviceId.clear();
    }
    co_return body;
}

}  // namespace wgk::api

namespace wgk::api::detail {

/// What a delete transaction returns when its target row does not exist.
inline base::Error noRows() {
    return base::Error(base::Errc::kNoRows, "no rows in result set");
}

/// Body-decoding failure reply shared by the resource routes.
inline http::Response invalidBody(const base::Error& err) {
    return http::writeDecodeError(err, "Invalid JSON body");
}

/// What sets the creation routes of lists, fields and items apart.
template <class R>
struct CreateRoute {
    std::string_view entityType;  // of the notification
    std::string_view required;    // the 400 message when valid() fails
    std::string_view failed;      // the 500 message
    bool (*valid)(const R&);
    std::string_view (*listOf)(const R&);
    asio::awaitable<base::Result<void>> (*insert)(postgres::Executor, const R&);
    asio::awaitable<base::Result<R>> (*get)(postgres::Executor, std::string_view);
};

/// Inserts the body's record as sent, records a "created" notification and answers 201 with
/// the stored row.
template <class R>
asio::awaitable<http::Response> createRecord(postgres::Executor ex,
                                             http::Request& req,
                                             const CreateRoute<R>& route) {
    store::Mutation<R> body;
    auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
    if (!decoded) co_return invalidBody(decoded.error());
    const R& record = body.record;
    if (!route.valid(record)) co_return http::writeJSONError(400, route.required);
    auto inserted = co_await postgres::retryConflicts([&] { return route.insert(ex, record); });
    if (!inserted) co_return http::writeJSONError(500, route.failed);

    const std::string device = http::requestDeviceID(req, body.deviceId);
    auto noted = co_await store::enqueueNotification(
        ex, device, "created", route.entityType, record.id, route.listOf(record));
    store::ignoreNotificationError(noted);

    auto stored = co_await route.get(ex, record.id);
    if (!stored) co_return http::writeJSONError(500, route.failed);
    co_return http::writeJSON(201, *stored);
}

/// What sets the update routes (PUT) of lists, fields and items apart. Body is the record's
/// DataChange, or DeviceIdBody for a route that changes no attribute (the item's touch).
template <class R, class Body>
struct UpdateRoute {
    std::string_view entityType;  // of the notification
    std::string_view notFound;    // the 404 message
    std::string_view failed;      // the 500 message, of the write or of its read-back
    // The write of the row `id`, stamped `now`; false when the row does not exist.
    asio::awaitable<base::Result<bool>> (*write)(postgres::Executor,
                                                 const Body&,
                                                 std::string_view id,
                                                 std::int64_t now);
    asio::awaitable<base::Result<R>> (*get)(postgres::Executor, std::string_view);
    // The notification's list, taken from the row read back: the notification follows the
    // read-back and is left out when that fails. Null for a list, whose notification names
    // its own id and is recorded before the read-back.
    std::string_view (*listOf)(const R&);
};

/// Writes the body's change to the row `id`, records an "updated" notification and answers
/// 200 with the stored row.
template <class R, class Body>
asio::awaitable<http::Response> updateRecord(postgres::Executor ex,
                                             http::Request& req,
                                             const std::string& id,
                                             const UpdateRoute<R, Body>& route) {
    Body body;
    if constexpr (std::is_same_v<Body, DeviceIdBody>) {
        body = co_await decodeOptionalBody(req);
    } else {
        body.record.id = id;
        auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        if (!decoded) co_return invalidBody(decoded.error());
    }
    const auto now = base::nowMillis();
    auto updated =
        co_await postgres::retryConflicts([&] { return route.write(ex, body, id, now); });
    if (!updated) co_return http::writeJSONError(500, route.failed);
    if (!*updated) co_return http::writeJSONError(404, route.notFound);

    const std::string device = http::requestDeviceID(req, body.deviceId);
    if (route.listOf == nullptr) {
        auto noted =
            co_await store::enqueueNotification(ex, device, "updated", route.entityType, id, id);
        store::ignoreNotificationError(noted);
    }
    auto stored = co_await route.get(ex, id);
    if (!stored) co_return http::writeJSONError(500, route.failed);
    if (route.listOf != nullptr) {
        auto noted = co_await store::enqueueNotification(
            ex, device, "updated", route.entityType, id, route.listOf(*stored));
        store::ignoreNotificationError(noted);
    }
    co_return http::writeJSON(200, *stored);
}

/// What the kind's part of a delete transaction leaves for the notification and the reply.
struct Removal {
    std::string listId;                // of the notification
    bool cascadeItemsDeleted = false;  // a field's deletion also deleted its list's items
};

/// What sets the delete routes of lists, fields and items apart.
struct DeleteRoute {
    std::string_view entityType;  // of the notification
    std::string_view notFound;    // the 404 message
    std::string_view failed;      // the 500 message
    std::string_view deleted;     // the 200 message
    // Whether the optional DeviceIdBody is read; without it the device id comes from the
    // header or the query alone.
    bool readsBody = false;
    // Whether the reply tells "cascadeItemsDeleted" (before "message").
    bool tellsCascade = false;
    // Within the transaction: marks the row `id` deleted at `now` and cascades; the no-rows
    // error when the row does not exist.
    asio::awaitable<base::Result<Removal>> (*remove)(postgres::Tx&,
                                                     std::string_view id,
                                                     std::int64_t now);
};

/// Deletes the row `id` with its cascade and its "deleted" notification in one transaction,
/// run again after a conflict, and answers 200 with the route's message.
inline asio::awaitable<http::Response> deleteRecord(postgres::Pool& pool,
                                                    http::Request& req,
                                                    const std::string& id,
                                                    const DeleteRoute& route) {
    DeviceIdBody body;
    if (route.readsBody) body = co_await decodeOptionalBody(req);
    const std::string device = http::requestDeviceID(req, body.deviceId);
    const auto now = base::nowMillis();
    Removal removal;
    postgres::TxCallback deleteRow = [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        auto removed = co_await route.remove(tx, id, now);
        if (!removed) co_return removed.error();
        removal = std::move(*removed);
        auto noted = co_await store::enqueueNotificationInTx(
            tx, device, "deleted", route.entityType, id, removal.listId);
        store::ignoreNotificationError(noted);
        co_return base::Result<void>{};
    };
    auto deleted =
        co_await postgres::retryConflicts([&] { return postgres::WithTx(&pool, deleteRow); });
    if (!deleted) {
        co_return deleted.error().isNoRows() ? http::writeJSONError(404, route.notFound)
                                             : http::writeJSONError(500, route.failed);
    }
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        if (route.tellsCascade) {
            w.key("cascadeItemsDeleted");
            w.boolean(removal.cascadeItemsDeleted);
        }
        w.key("message");
        w.string(route.deleted);
        w.endObject();
    });
}

}  // namespace wgk::api::detail
