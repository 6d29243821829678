/*
 * Serves items and the values they hold. handleItemPath splits the path itself and sends the
 * request on to a list's items, an item's values, or the update or delete of one item; the two
 * collection handlers create items and save values. Creating, touching and deleting an item go
 * through the shared route helpers. Saving a value has its own course: a write that carries its
 * notification, and, when that fails, a second attempt that keeps the two apart.
 */
#include <array>
#include <span>
#include <vector>

#include "api/data_routes.hpp"
#include "api/resource_common.hpp"
#include "http/device_id.hpp"
#include "postgres/conflict.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/entity_store.hpp"
#include "store/records.hpp"

namespace wgk::api {

namespace {

constexpr std::string_view kItemsPrefix = "/api/items/";

// The remainder below "/api/items/", trimmed of "/" at both ends and split at "/".
std::vector<std::string> itemPathParts(std::string path) {
    // A view into the by-value parameter, so it stays valid for the whole function; the parts are
    // copied out of it.
    std::string_view rest = path;
    if (rest.starts_with(kItemsPrefix)) rest.remove_prefix(kItemsPrefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::vector<std::string> parts;
    // Runs at least once, so the result is never empty and parts[0] can be read without a size
    // check. "list/abc" gives "list" and "abc", "a//b" gives "a", "" and "b", and an empty
    // remainder gives one empty part.
    for (;;) {
        const auto slash = rest.find('/');
        parts.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

// Sends the statements in one round trip, each in a transaction of its own, and again while
// the first, the write, meets a concurrent writer: the reads after it go again with it.
asio::awaitable<std::vector<base::Result<postgres::Rows>>> sendWrite(
    postgres::Pool& pool, std::span<const postgres::Statement> stmts) {
    auto results = co_await pool.pipeline(stmts, postgres::PipelineSync::kEach);
    // The first send counts as attempt 1, so a kConflictAttempts of 3 would mean at most two
    // resends. Only the write's result is looked at: an error in a later statement is left to the
    // caller, as is a write error that is not a conflict.
    for (int attempt = 1; !results[0] && postgres::isConflict(results[0].error()) &&
                          attempt < postgres::kConflictAttempts;
         ++attempt) {
        co_await postgres::pauseAfterConflict(attempt);
        results = co_await pool.pipeline(stmts, postgres::PipelineSync::kEach);
    }
    co_return results;
}

// The item alone: its values stay, hidden with it.
asio::awaitable<base::Result<detail::Removal>> removeItem(postgres::Tx& tx,
                                                          std::string_view id,
                                                          std::int64_t now) {
    auto marked = co_await store::markDeleted(tx, store::EntityKind::kItem, id, now);
    if (!marked) co_return marked.error();
    // No row was marked, so the item does not exist; deleteRecord turns this error into the 404.
    if (!*marked) co_return detail::noRows();
    postgres::Executor txEx(tx);
    // The item is read only for its list id, which the notification needs. As it is already marked
    // by now, this relies on getItem returning deleted items too.
    auto item = co_await store::getItem(txEx, id);
    if (!item) co_return item.error();
    co_return detail::Removal{.listId = std::move(item->listId)};
}

}  // namespace

asio::awaitable<http::Response> DataRoutes::handleItemPath(http::Request& req) {
    // Ids are matched in their unescaped form, as the router matches its own patterns.
    const auto parts = itemPathParts(http::unescape(req.path(), false));
    const std::string& method = req.method();
    // Tested before the "values" form, which matters when both fit: "list/values" asks for the
    // items of the list "values", not for the values of an item "list".
    if (method == "GET" && parts.size() == 2 && parts[0] == "list") {
        co_return co_await handleItemsForList(parts[1]);
    }
    if (method == "GET" && parts.size() == 2 && parts[1] == "values") {
        co_return co_await handleValuesForItem(parts[0]);
    }
    // A bare "/api/items/" splits into one empty part; the last test keeps that empty id from
    // reaching handleItem and lets it fall to the 404.
    if ((method == "PUT" || method == "DELETE") && parts.size() == 1 && !parts[0].empty()) {
        co_return co_await handleItem(req, parts[0]);
    }
    co_return http::writeJSONError(404, "Not found");
}

// Taken by value, so the coroutine frame owns the id across the query.
asio::awaitable<http::Response> DataRoutes::handleItemsForList(std::string listId) {
    postgres::Executor ex(db_.pool());
    auto items = co_await store::queryItems(ex, false, std::nullopt, listId);
    if (!items) co_return http::writeJSONError(500, "Failed to fetch items");
    co_return http::writeJSON(200, *items);
}

asio::awaitable<http::Response> DataRoutes::handleValuesForItem(std::string itemId) {
    postgres::Executor ex(db_.pool());
    auto values = co_await store::queryValues(ex, std::nullopt, itemId);
    if (!values) co_return http::writeJSONError(500, "Failed to fetch item values");
    co_return http::writeJSON(200, *values);
}

asio::awaitable<http::Response> DataRoutes::handleItemCollection(http::Request& req) {
    postgres::Executor ex(db_.pool());
    // Unlike a field, an item needs no name: its own id and its list's id are enough.
    static constexpr detail::CreateRoute<store::Item> kCreate{
        "item",
        "Item id and listId are required",
        "Failed to create item",
        [](const store::Item& i) { return !i.id.empty() && !i.listId.empty(); },
        [](const store::Item& i) { return std::string_view(i.listId); },
        &store::insertItem,
        &store::getItem};
    co_return co_await detail::createRecord(ex, req, kCreate);
}

asio::awaitable<http::Response> DataRoutes::handleItemValueCollection(http::Request& req) {
    postgres::Executor ex(db_.pool());
    store::ValueMutation body;
    auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
    if (!decoded) co_return detail::invalidBody(decoded.error());
    const store::ItemValue& value = body.record;
    // Only the three ids are required; other parts of the record are not checked here.
    if (value.id.empty() || value.itemId.empty() || value.fieldId.empty()) {
        co_return http::writeJSONError(400, "Value id, itemId, and fieldId are required");
    }
    const std::string device = http::requestDeviceID(req, body.deviceId);
    // The write with its notification, and the read-back, in one round trip and one commit.
    // The client's own time, unadjusted: this route is last-write-wins.
    const std::array noted{store::upsertNotedValueStatement(value, value.updatedAt.ms, device),
                           store::getValueStatement(value.id)};
    auto results = co_await sendWrite(db_.pool(), noted);
    // This result alone decides whether the second attempt runs. A failed read-back does not cause
    // one; it shows up in valueFromRows below.
    if (results[0]) {
        auto written = store::notedWriteFromRows(*results[0]);
        if (!written) co_return http::writeJSONError(500, "Failed to save item value");
        // The notification went in with the value's own statement and not through
        // enqueueNotification, so the store is told of it here, and only if one was really
        // written.
        if (written->noted) store::notificationsWritten(ex, 1);
    } else {
        // Whatever failed, the notification may be what did: the value is written on its own
        // and the notification recorded after it, whose failure is only logged. The write,
        // its field's list and the read-back each run in a transaction of their own.
        const std::array alone{store::upsertValueStatement(value, value.updatedAt.ms),
                               store::fieldListIdStatement(value.fieldId),
                               store::getValueStatement(value.id)};
        auto written = co_await sendWrite(db_.pool(), alone);
        if (!written[0]) co_return http::writeJSONError(500, "Failed to save item value");
        // An upsert that was not applied gets no notification, nor does one whose field's list
        // cannot be found. Neither case fails the request: the reply still depends on the
        // read-back alone.
        if (store::appliedFromRows(*written[0])) {
            if (auto listId = store::listIdFromRows(written[1])) {
                store::ignoreNotificationError(co_await store::enqueueNotification(
                    ex, device, "listContentUpdated", "value", value.id, *listId));
            }
        }
        // Puts the write in slot 0 and the read-back in slot 1, as the first attempt leaves them,
        // and drops the list lookup, so the code below serves both courses.
        results = {std::move(written[0]), std::move(written[2])};
    }

    // The reply is the row as stored, which can differ from the one sent when the upsert was not
    // applied.
    auto stored = store::valueFromRows(results[1]);
    if (!stored) co_return http::writeJSONError(500, "Failed to save item value");
    co_return http::writeJSON(200, *stored);
}

asio::awaitable<http::Response> DataRoutes::handleItem(http::Request& req, std::string id) {
    if (req.method() == "PUT") {
        // With DeviceIdBody as its body type, updateRecord reads the body as optional: a missing
        // or malformed one still touches the item. The write uses only the id and the time.
        static constexpr detail::UpdateRoute<store::Item, DeviceIdBody> kTouch{
            .entityType = "item",
            .notFound = "Item not found",
            .failed = "Failed to update item",
            .write = [](postgres::Executor ex,
                        const DeviceIdBody&,
                        std::string_view itemId,
                        std::int64_t now) { return store::touchItem(ex, itemId, now); },
            .get = &store::getItem,
            .listOf = [](const store::Item& i) { return std::string_view(i.listId); }};
        co_return co_await detail::updateRecord(db_.pool(), req, id, kTouch);
    }

    static constexpr detail::DeleteRoute kDelete{.entityType = "item",
                                                 .notFound = "Item not found",
                                                 .failed = "Failed to delete item",
                                                 .deleted = "Item deleted successfully",
                                                 .readsBody = true,
                                                 .tellsCascade = false,
                                                 .remove = &removeItem};
    co_return co_await detail::deleteRecord(db_.pool(), req, id, kDelete);
}

}  // namespace wgk::api
