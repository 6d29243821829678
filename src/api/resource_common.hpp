#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/device_id.hpp"
#include "http/json_reply.hpp"
#include "json/decode.hpp"
#include "postgres/conflict.hpp"
#include "postgres/executor.hpp"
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

}  // namespace wgk::api::detail
