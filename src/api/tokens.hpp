#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "http/handler.hpp"
#include "store/db.hpp"

namespace wgk::api {

/// The account id of the signed-in user that the session guards attached, or nullopt.
using CurrentUserId = std::function<std::optional<std::int64_t>(const http::Request&)>;

/// The device-token routes of a signed-in user. The user comes through `currentUserId`, so this
/// module needs nothing from the auth service.
class TokenRoutes {
public:
    TokenRoutes(store::DB db, CurrentUserId currentUserId)
        : db_(std::move(db)), currentUserId_(std::move(currentUserId)) {}

    /// 200 {"hasToken": bool}.
    asio::awaitable<http::Response> handleTokenStatus(http::Request& req);
    /// Replaces the user's tokens by a fresh one, shown in this reply only: 200 {"token": ...}.
    asio::awaitable<http::Response> handleTokenRegenerate(http::Request& req);

private:
    store::DB db_;
    CurrentUserId currentUserId_;
};

}  // namespace wgk::api
