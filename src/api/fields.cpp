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

asio::awaitable<http::Response> DataRoutes::handleFieldsForList(http::Request& req) {
    postgres::Executor ex(db_.pool());
    const std::string listId(req.pathValue("listId"));
    auto fields = co_await store::queryFields(ex, false, std::nullopt, listId);
    if (!fields) co_return http::writeJSONError(500, "Failed to fetch fields");
    co_return http::writeJSON(200, *fields);
}

asio::awaitable<http::Response> DataRoutes::handleFieldCollection(http::Request& req) {
    postgres::Executor ex(db_.pool());
    static constexpr detail::CreateRoute<store::Field> kCreate{
        "field",
        "Field id, listId, and name are required",
        "Failed to create field",
        [](const store::Field& f) { return !f.id.empty() && !f.listId.empty() && !f.name.empty(); },
        [](const store::Field& f) { return std::string_view(f.listId); },
        &store::insertField,
        &store::getField};
    co_return co_await detail::createRecord(ex, req, kCreate);
}

asio::awaitable<http::Response> DataRoutes::handleFieldItem(http::Request& req) {
    postgres::Executor ex(db_.pool());
    const std::string id(req.pathValue("id"));

    if (req.method() == "PUT") {
        store::DataChange<store::Field> body;
        body.record.id = id;
        auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        if (!decoded) co_return detail::invalidBody(decoded.error());
        const auto now = base::nowMillis();
        auto updated = co_await postgres::retryConflicts(
            [&] { return store::replaceData(ex, body.record, now); });
        if (!updated) co_return http::writeJSONError(500, "Failed to update field");
        if (!*updated) co_return http::writeJSONError(404, "Field not found");

        auto stored = co_await store::getField(ex, id);
        if (!stored) co_return http::writeJSONError(500, "Failed to update field");
        const std::string device = http::requestDeviceID(req, body.deviceId);
        auto noted =
            co_await store::enqueueNotification(ex, device, "updated", "field", id, stored->listId);
        store::ignoreNotificationError(noted);
        co_return http::writeJSON(200, *stored);
    }

    // DELETE: an unreadable optional body only means no device id from it.
    DeviceIdBody body;
    if (auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        !decoded) {
        body.deviceId.clear();
    }
    const std::string device = http::requestDeviceID(req, body.deviceId);
    const auto now = base::nowMillis();
    bool cascadeItemsDeleted = false;
    postgres::TxCallback deleteField =
        [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
        postgres::Executor txEx(tx);
        auto field = co_await store::getField(txEx, id);
        if (!field) co_return field.error();
        auto marked = co_await store::markDeleted(tx, store::EntityKind::kField, id, now);
        if (!marked) co_return marked.error();
        auto cascaded = co_await store::cascadeDeleteField(tx, field->listId, now);
        if (!cascaded) co_return cascaded.error();
        cascadeItemsDeleted = *cascaded;
        auto noted = co_await store::enqueueNotificationInTx(
            tx, device, "deleted", "field", id, field->listId);
        store::ignoreNotificationError(noted);
        co_return base::Result<void>{};
    };
    auto deleted = co_await postgres::retryConflicts(
        [&] { return postgres::WithTx(&db_.pool(), deleteField); });
    if (!deleted) {
        co_return deleted.error().isNoRows() ? http::writeJSONError(404, "Field not found")
                                             : http::writeJSONError(500, "Failed to delete field");
    }
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("cascadeItemsDeleted");
        w.boolean(cascadeItemsDeleted);
        w.key("message");
        w.string("Field deleted successfully");
        w.endObject();
    });
}

}  // namespace wgk::api
