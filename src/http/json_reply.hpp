#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace wgk::http {

/// Resource routes read bodies through this limit, sync through its own.
constexpr std::int64_t kResourceBodyLimit = 2 * 1024 * 1024;

/// The media type of the resource routes' replies.
inline constexpr std::string_view kJsonContentType = "application/json";
/// The media type of the auth and core-service routes' replies.
inline constexpr std::string_view kJsonUtf8ContentType = "application/json; charset=utf-8";

/// The message of a 400 for a body that is not the JSON a route takes.
inline constexpr std::string_view kInvalidJsonBody = "invalid JSON body";

/// A JSON reply from an already-encoded value: "Content-Type: `contentType`", body + "\n".
Response jsonResponse(unsigned status,
                      std::string encoded,
                      std::string_view contentType = kJsonContentType);

/// The keys of an error envelope that carry its message.
enum class ErrorKeys { kError, kErrorAndMessage };

/// An error envelope, {"error": message} or {"error": message, "message": message}: each route
/// family keeps its own form and media type.
Response jsonErrorResponse(unsigned status,
                           std::string_view message,
                           std::string_view contentType,
                           ErrorKeys keys);

/// `fill` writes exactly one value.
template <class F>
requires std::invocable<F, json::Writer&> Response writeJSON(unsigned status, F&& fill) {
    json::Writer w;
    fill(w);
    return jsonResponse(status, w.take());
}

/// A record: written by its `writeJsonValue(json::Writer&, const T&)`.
template <class T>
requires(!std::invocable<T, json::Writer&>) Response writeJSON(unsigned status, const T& value) {
    json::Writer w;
    writeJsonValue(w, value);
    return jsonResponse(status, w.take());
}

/// The error envelope: "error" and "message" carry the same text.
Response writeJSONError(unsigned status, std::string_view message);

/// 413 "Request body too large" for an over-limit body, else 400 with `message`.
Response writeDecodeError(const base::Error& err, std::string_view message);

/// Reads one JSON value of at most `limit` bytes (a negative limit counts as 0) from the body
/// into `target` by the project's decoding rules. Text after the first value is never looked at.
template <json::Decodable T>
asio::awaitable<base::Result<void>> decodeJSONLimit(Request& req, T& target, std::int64_t limit) {
    auto body = co_await req.readBody(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
    if (!body) co_return body.error();
    co_return json::decode(*body, target);
}

}  // namespace wgk::http
