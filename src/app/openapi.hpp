#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace wgk::app {

/// The OpenApi document of every route (src/app/openapi.json), packaged at build time.
std::string_view openApiDocument();

/// GET /api/openapi.json: the document with a weak tag of its bytes; 304 when the request's
/// "If-None-Match" names it.
asio::awaitable<http::Response> handleOpenApi(http::Request& req);

}  // namespace wgk::app
