#include "api/data_routes.hpp"
#include "api/resource_common.hpp"
#include "base/clock.hpp"
#include "http/device_id.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/entity_store.hpp"
#include "store/records.hpp"

namespace wgk::api {

namespace {

constexpr std::string_view kInsertList =
    "INSERT INTO lists (id, name, createdat, updatedat, isdeleted)\n"
    "VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kRenameList = "UPDATE lists SET name = $1, updatedat = $2 WHERE id = $3";
constexpr std::string_view kDeleteList =
    "UPDATE lists SET isdeleted = 1, updatedat = $1 WHERE id = $2";

struct RenameBody {
    std::string name;
    std::string deviceId;
};

base::Result<void> decodeJson(json::Reader& r, RenameBody& b) {
    return json::decodeObject(r, {{"name", b.name}, {"deviceId", b.deviceId}});
}

}  // namespace

asio::awaitable<http::Response> DataRoutes::handleListCollection(http::Request& req) {
    postgres::Executor ex(db_.pool());
    if (req.method() == "GET") {
        auto lists = co_await store::queryLists(ex, false, std::nullopt);
        if (!lists) co_return http::writeJSONError(500, "Failed to fetch lists");
        co_return http::writeJSON(200, *lists);
    }

    store::ListMutation body;
    auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
    if (!decoded) co_return detail::invalidBody(decoded.error());
    const store::List& list = body.list;
    if (list.id.empty() || list.name.empty()) {
        co_return http::writeJSONError(400, "List id and name are required");
    }
    postgres::Params params;
    params.add(list.id)
        .add(list.name)
        .add(list.createdAt.ms)
        .add(list.updatedAt.ms)
        .add(list.isDeleted ? 1 : 0);
    auto inserted = co_await db_.pool().exec(kInsertList, params);
    if (!inserted) co_return http::writeJSONError(500, "Failed to create list");

    const std::string device = http::requestDeviceID(req, body.deviceId);
    auto noted = co_await store::enqueueNotification(
        ex, device, "created", base::nowMillis(), "list", list.id, list.id);
    store::ignoreNotificationError(noted);

    auto stored = co_await store::getList(ex, list.id);
    if (!stored) co_return http::writeJSONError(500, "Failed to create list");
    co_return http::writeJSON(201, *stored);
}

asio::awaitable<http::Response> DataRoutes::handleListItem(http::Request& req) {
    postgres::Executor ex(db_.pool());
    const std::string id(req.pathValue("id"));

    if (req.method() == "GET") {
        auto list = co_await store::getList(ex, id);
        if (!list) {
            co_return list.error().isNoRows() ? http::writeJSONError(404, "List not found")
                                              : http::writeJSONError(500, "Failed to fetch list");
        }
        if (list->isDeleted) co_return http::writeJSONError(404, "List not found");
        co_return http::writeJSON(200, *list);
    }

    if (req.method() == "PUT") {
        RenameBody body;
        auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        if (!decoded) co_return detail::invalidBody(decoded.error());
        const auto now = base::nowMillis();
        postgres::Params params;
        params.add(body.name).add(now).add(id);
        auto updated = co_await db_.pool().exec(kRenameList, params);
        if (!updated) co_return http::writeJSONError(500, "Failed to update list");
        if (updated->affected() == 0) co_return http::writeJSONError(404, "List not found");

        const std::string device = http::requestDeviceID(req, body.deviceId);
        auto noted =
            co_await store::enqueueNotification(ex, device, "updated", now, "list", id, id);
        store::ignoreNotificationError(noted);

        auto stored = co_await store::getList(ex, id);
        if (!stored) co_return http::writeJSONError(500, "Failed to update list");
        co_return http::writeJSON(200, *stored);
    }

    // DELETE: the router sends no other method here.
    const auto now = base::nowMillis();
    const std::string device = http::requestDeviceID(req, "");
    postgres::TxCallback deleteList = [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        postgres::Params params;
        params.add(now).add(id);
        auto marked = co_await tx.exec(kDeleteList, params);
        if (!marked) co_return marked.error();
        if (marked->affected() == 0) co_return detail::noRows();
        auto cascaded = co_await store::cascadeDeleteList(tx, id, now);
        if (!cascaded) co_return cascaded.error();
        auto noted =
            co_await store::enqueueNotificationInTx(tx, device, "deleted", now, "list", id, id);
        store::ignoreNotificationError(noted);
        co_return base::Result<void>{};
    };
    auto deleted = co_await postgres::WithTx(&db_.pool(), deleteList);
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
