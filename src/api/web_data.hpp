#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "store/db.hpp"
#include "store/records.hpp"

namespace wgk::api {

/// Weak comparison of an "If-None-Match" value with the current tag: "*", or any
/// comma-separated entry equal to the tag once "W/" is dropped from both. Quotes count.
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

/// The feed's live rows as read, in the order of the store's queries.
struct WebDataRows {
    std::vector<store::List> lists;
    std::vector<store::Field> fields;
    std::vector<store::Item> items;
    std::vector<store::ItemValue> values;
};

/// The feed's JSON text around the place of "timestamp", and the tag of the text without it.
struct WebDataBody {
    /// '{' through the "stats" member.
    std::string head;
    /// The "values" member and the closing '}', with its leading comma.
    std::string tail;
    /// W/"<sha-256 hex of head + tail>".
    std::string etag;
};

/// Keys in sorted order; each list gains "effectiveUpdatedAt", the latest change of the list,
/// its live fields and items, and the values of its live items.
WebDataBody buildWebData(const WebDataRows& rows);

/// The four reads of the feed, on the pool, in one round trip.
asio::awaitable<base::Result<WebDataRows>> readWebData(store::DB& db);

/// GET /web/data: every live row with a weak tag; 304 without a body when the request's
/// "If-None-Match" matches it.
asio::awaitable<http::Response> handleWebData(store::DB& db, http::Request& req);

}  // namespace wgk::api
