#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "http/handler.hpp"
#include "postgres/rows.hpp"
#include "store/change_hub.hpp"
#include "store/db.hpp"

namespace wgk::api {

/// The list, field, item, value and notification-poll handlers. Every token holder shares
/// the one data set, so nothing here looks at whose token a request carried.
class DataRoutes {
public:
    explicit DataRoutes(store::DB db) : db_(std::move(db)) {}

    asio::awaitable<http::Response> handleListCollection(http::Request& req);
    asio::awaitable<http::Response> handleListItem(http::Request& req);
    /// GET of one list, given the result of getListSql for the path's id (which the token
    /// guard runs within its own lookup).
    asio::awaitable<http::Response> handleListRead(http::Request& req,
                                                   base::Result<postgres::Rows> rows);

    asio::awaitable<http::Response> handleFieldCollection(http::Request& req);
    asio::awaitable<http::Response> handleFieldsForList(http::Request& req);
    asio::awaitable<http::Response> handleFieldItem(http::Request& req);

    asio::awaitable<http::Response> handleItemCollection(http::Request& req);
    asio::awaitable<http::Response> handleItemValueCollection(http::Request& req);
    /// Everything below "/api/items/" but the two creation routes.
    asio::awaitable<http::Response> handleItemPath(http::Request& req);

    /// The digest of one list (store/digest.hpp); 404 for an id without a list row.
    asio::awaitable<http::Response> handleListDigest(http::Request& req);
    /// The digests of the body's "listIds", in their order; an unknown id has a null digest.
    asio::awaitable<http::Response> handleDigests(http::Request& req);

    /// Without "wait" one read; with it, the reply waits up to that many seconds for an event.
    asio::awaitable<http::Response> handleNotificationPoll(http::Request& req);
    /// The notifications as Server-Sent Events, from the client's cursor on, until it leaves.
    asio::awaitable<http::Response> handleNotificationStream(http::Request& req);
    /// The same stream for a dashboard session (behind the session guards, not the token's).
    asio::awaitable<http::Response> handleSessionStream(http::Request& req);

    /// The hub that wakes long polls and feeds streams; without one a poll never waits and the
    /// stream is unavailable.
    void setChangeHub(std::shared_ptr<store::ChangeHub> hub) { hub_ = std::move(hub); }

private:
    asio::awaitable<http::Response> handleItemsForList(std::string listId);
    asio::awaitable<http::Response> handleValuesForItem(std::string itemId);
    asio::awaitable<http::Response> handleItem(http::Request& req, std::string id);
    /// With a token digest the stream ends once the token is revoked; without one (a session)
    /// it ends after a while and the client reconnects through its guards.
    asio::awaitable<http::Response> streamNotifications(http::Request& req,
                                                        std::optional<std::string> tokenDigest);

    store::DB db_;
    std::shared_ptr<store::ChangeHub> hub_;
};

/// The "since" query parameter of the poll route.
std::int64_t pollSince(std::string_view text);

/// The longest a poll may wait, in seconds.
inline constexpr int kMaxPollWaitSeconds = 30;

/// The "wait" query parameter: whole seconds from 0 to kMaxPollWaitSeconds, digits only;
/// nothing for anything else.
std::optional<int> pollWait(std::string_view text);

/// Where a stream resumes: after every event of createdAt `createdAt`, or, when `afterId` is
/// set, after that event of the createdAt group only.
struct StreamCursor {
    std::int64_t createdAt = 0;
    std::string afterId;
};

/// An event id the stream wrote ("<createdAt>" or "<createdAt>:<id>"); nothing when malformed.
std::optional<StreamCursor> parseStreamEventId(std::string_view text);

/// `events` (oldest first, whole groups of one createdAt) as the stream sends them.
std::string eventStreamText(const store::SharedEvents& events);

}  // namespace wgk::api
