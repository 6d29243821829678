#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "postgres/params.hpp"
#include "postgres/rows.hpp"
#include "store/db.hpp"

namespace wgk::api {

/// The token of an "Authorization: Bearer <token>" header (exact, case-sensitive scheme),
/// trimmed; empty for anything else.
std::string extractBearerValue(std::string_view authorization);
std::string extractBearer(const http::Request& req);

/// Lets a request through only when its bearer token's digest is stored.
http::Handler requireAPIToken(store::DB db, http::Handler next);

/// The read a guarded handler starts with: a constant statement that changes nothing, and its
/// parameters for a request.
struct GuardedRead {
    std::string_view sql;
    std::function<postgres::Params(const http::Request&)> params;
};
/// The rest of such a handler, given the read's result.
using ReadReply =
    std::function<asio::awaitable<http::Response>(http::Request&, base::Result<postgres::Rows>)>;

/// requireAPIToken for a handler that starts with one read: the digest lookup and the read are
/// one statement, and `reply` runs, with the read's result, only when the token is valid. An
/// invalid token gets exactly the replies requireAPIToken gives.
http::Handler requireApiTokenWithRead(store::DB db, GuardedRead read, ReadReply reply);

}  // namespace wgk::api
