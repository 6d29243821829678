#pragma once

#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "store/db.hpp"

namespace wgk::api {

/// The token of an "Authorization: Bearer <token>" header (exact, case-sensitive scheme),
/// trimmed; empty for anything else.
std::string extractBearerValue(std::string_view authorization);
std::string extractBearer(const http::Request& req);

/// Lets a request through only when its bearer token's digest is stored.
http::Handler requireAPIToken(store::DB db, http::Handler next);

}  // namespace wgk::api
