#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "http/handler.hpp"
#include "store/db.hpp"

namespace wgk::api {

/// The list, field, item, value and notification-poll handlers. Every token holder shares
/// the one data set, so nothing here looks at whose token a request carried.
class DataRoutes {
public:
    explicit DataRoutes(store::DB db) : db_(std::move(db)) {}

    asio::awaitable<http::Response> handleListCollection(http::Request& req);
    asio::awaitable<http::Response> handleListItem(http::Request& req);

    asio::awaitable<http::Response> handleFieldCollection(http::Request& req);
    asio::awaitable<http::Response> handleFieldsForList(http::Request& req);
    asio::awaitable<http::Response> handleFieldItem(http::Request& req);

    asio::awaitable<http::Response> handleItemCollection(http::Request& req);
    asio::awaitable<http::Response> handleItemValueCollection(http::Request& req);
    /// Everything below "/api/items/" but the two creation routes.
    asio::awaitable<http::Response> handleItemPath(http::Request& req);

    asio::awaitable<http::Response> handleNotificationPoll(http::Request& req);

private:
    asio::awaitable<http::Response> handleItemsForList(std::string listId);
    asio::awaitable<http::Response> handleValuesForItem(std::string itemId);
    asio::awaitable<http::Response> handleItem(http::Request& req, std::string id);

    store::DB db_;
};

/// The "since" query parameter of the poll route.
std::int64_t pollSince(std::string_view text);

}  // namespace wgk::api
