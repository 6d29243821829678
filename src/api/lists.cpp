#include "api/data_routes.hpp"
#include "api/resource_common.hpp"
#include "base/clock.hpp"
#include "http/device_id.hpp"
#include "postgres/conflict.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/entity_store.hpp"
#include "store/records.hpp"

namespace wgk::api {

asio::awaitable<http::Response> DataRoutes::handleListCollection(http::Request& req) {
    postgres::Executor ex(db_.pool());
    if (req.method() == "GET") {
        auto lists = co_await store::queryLists(ex, false, std::nullopt);
        if (!lists) co_return http::writeJSONError(500, "Failed to fetch lists");
        co_return http::writeJSON(200, *lists);
    }

    static constexpr detail::CreateRoute<store::List> kCreate{
        "list",
        "List id and name are required",
        "Failed to create list",
        [](const store::List& l) { return !l.id.empty() && !l.name.empty(); },
        [](const store::List& l) { return std::string_view(l.id); },
        &store::insertList,
        &store::getList};
    co_return co_await detail::createRecord(ex, req, kCreate);
}

asio::awaitable<http::Response> DataRoutes::handleListRead(http::Request&,
                                                           base::Result<postgres::Rows> rows) {
    auto list = store::listFromRows(rows);
    if (!list) {
        co_return list.error().isNoRows() ? http::writeJSONError(404, "List not found")
                                          : http::writeJSONError(500, "Failed to fetch list");
    }
    if (list->isDeleted) co_return http::writeJSONError(404, "List not found");
    co_return http::writeJSON(200, *list);
}

asio::awaitable<http::Response> DataRoutes::handleListItem(http::Request& req) {
    postgres::Executor ex(db_.pool());
    const std::string id(req.pathValue("id"));

    // GET comes through handleListRead.

    if (req.method() == "PUT") {
        store::DataChange<store::List> body;
        body.record.id = id;
        auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        if (!decoded) co_return detail::invalidBody(decoded.error());
        const auto now = base::nowMillis();
        auto updated = co_await postgres::retryConflicts(
            [&] { return store::replaceData(ex, body.record, now); });
        if (!updated) co_return http::writeJSONError(500, "Failed to update list");
        if (!*updated) co_return http::writeJSONError(404, "List not found");

        const std::string device = http::requestDeviceID(req, body.deviceId);
        auto noted = co_await store::enqueueNotification(ex, device, "updated", "list", id, id);
        store::ignoreNotificationError(noted);

        auto stored = co_await store::getList(ex, id);
        if (!stored) co_return http::writeJSONError(500, "Failed to update list");
        co_return http::writeJSON(200, *stored);
    }

    // DELETE: the router sends no other method here.
    const auto now = base::nowMillis();
    const std::string device = http::requestDeviceID(req, "");
    postgres::TxCallback deleteList = [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        auto marked = co_await store::markDeleted(tx, store::EntityKind::kList, id, now);
        if (!marked) co_return marked.error();
        if (!*marked) co_return detail::noRows();
        auto cascaded = co_await store::cascadeDeleteList(tx, id, now);
        if (!cascaded) co_return cascaded.error();
        auto noted = co_await store::enqueueNotificationInTx(tx, device, "deleted", "list", id, id);
        store::ignoreNotificationError(noted);
        co_return base::Result<void>{};
    };
    auto deleted = co_await postgres::retryConflicts(
        [&] { return postgres::WithTx(&db_.pool(), deleteList); });
    if (!deleted) {
        co_return deleted.error().isNoRows() ? http::writeJSONError(404, "List not found")
                                             : http::writeJSONError(500, "Failed to delete list");
    }
    co_return http::writeJSON(200, [](json::Writer& w) {
        w.beginObject();
        w.key("message");
        w.string("List deleted successfully");
        w.endObject();
    });
}

}  // namespace wgk::api
