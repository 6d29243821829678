#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "authclient/client.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

// Reading and replying on the auth routes: their envelope is "application/json; charset=utf-8"
// with "error" and "message".

namespace wgk::auth {

/// At most this much of an auth route's body is read.
constexpr std::size_t kProxyBodyLimit = 128 * 1024;

/// A reply with the already-encoded value and a line feed.
http::Response proxyJsonResponse(unsigned status, std::string encoded);

/// `fill` writes exactly one value.
template <class F>
requires std::invocable<F, json::Writer&> http::Response writeProxyJSON(unsigned status, F&& fill) {
    json::Writer w;
    fill(w);
    return proxyJsonResponse(status, w.take());
}

/// The auth envelope: "error" and "message" carry the same text.
http::Response writeProxyError(unsigned status, std::string_view message);

/// Veyra's own status and message for a refusal; 500 with `fallback` for every other failure.
http::Response writeVeyraError(const authclient::CallError& err, std::string_view fallback);

/// 403 for a request the browser marks as cross-site; nullopt lets the handler go on.
std::optional<http::Response> refuseCrossSite(const http::Request& req);

/// Whether a "Content-Type" value parses as a media type of application/json (any letter case,
/// any parameters).
bool isJsonMediaType(std::string_view contentType);

/// The checks before an auth body is read: cross-site refusal, then the media type.
std::optional<base::Error> checkProxyJsonRequest(const http::Request& req);

/// Reads one JSON value of at most 128 KiB into target. A longer body is refused whole.
template <json::Decodable T>
asio::awaitable<base::Result<void>> decodeProxyJSON(http::Request& req, T& target) {
    if (auto refused = checkProxyJsonRequest(req)) co_return *refused;
    auto body = co_await req.readBody(kProxyBodyLimit);
    if (!body) co_return body.error();
    co_return json::decode(*body, target);
}

}  // namespace wgk::auth
