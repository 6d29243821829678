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

constexpr std::string_view kInsertField =
    "INSERT INTO fields\n"
    "(id, name, fieldtype, fieldoptions, alignment, listid, \"order\", createdat, updatedat, "
    "isdeleted)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
constexpr std::string_view kUpdateField =
    "UPDATE fields\n"
    "SET name = $1, fieldtype = $2, fieldoptions = $3, alignment = $4, \"order\" = $5, "
    "updatedat = $6\n"
    "WHERE id = $7";
constexpr std::string_view kDeleteField =
    "UPDATE fields SET isdeleted = 1, updatedat = $1 WHERE id = $2";

struct UpdateBody {
    std::string name;
    std::string fieldType;
    std::string fieldOptions;
    std::string alignment;
    std::int64_t order = 0;
    std::string deviceId;
};

base::Result<void> decodeJson(json::Reader& r, UpdateBody& b) {
    return json::decodeObject(r,
                              {{"name", b.name},
                               {"fieldType", b.fieldType},
                               {"fieldOptions", b.fieldOptions},
                               {"alignment", b.alignment},
                               {"order", b.order},
                               {"deviceId", b.deviceId}});
}

// Both branches must be views: with a literal on one side the conditional would build a
// std::string temporary, and the view returned would point into it after it is gone.
std::string_view typeOrDefault(const std::string& t) {
    return t.empty() ? std::string_view("TEXT") : std::string_view(t);
}
std::string_view alignmentOrDefault(const std::string& a) {
    return a.empty() ? std::string_view("start") : std::string_view(a);
}

}  // namespace

asio::awaitable<http::Response> DataRoutes::handleFieldsForList(http::Request& req) {
    postgres::Executor ex(db_.pool());
    const std::string listId(req.pathValue("listId"));
    auto fields = co_await store::queryFields(ex, false, std::nullopt, listId);
    if (!fields) co_return http::writeJSONError(500, "Failed to fetch fields");
    co_return http::writeJSON(200, *fields);
}

asio::awaitable<http::Response> DataRoutes::handleFieldCollection(http::Request& req) {
    postgres::Executor ex(db_.pool());
    store::FieldMutation body;
    auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
    if (!decoded) co_return detail::invalidBody(decoded.error());
    const store::Field& f = body.field;
    if (f.id.empty() || f.listId.empty() || f.name.empty()) {
        co_return http::writeJSONError(400, "Field id, listId, and name are required");
    }
    postgres::Params params;
    params.add(f.id)
        .add(f.name)
        .add(typeOrDefault(f.fieldType))
        .add(f.fieldOptions)
        .add(alignmentOrDefault(f.alignment))
        .add(f.listId)
        .add(f.order)
        .add(f.createdAt.ms)
        .add(f.updatedAt.ms)
        .add(f.isDeleted ? 1 : 0);
    auto inserted = co_await db_.pool().exec(kInsertField, params);
    if (!inserted) co_return http::writeJSONError(500, "Failed to create field");

    const std::string device = http::requestDeviceID(req, body.deviceId);
    auto noted = co_await store::enqueueNotification(
        ex, device, "created", base::nowMillis(), "field", f.id, f.listId);
    store::ignoreNotificationError(noted);

    auto stored = co_await store::getField(ex, f.id);
    if (!stored) co_return http::writeJSONError(500, "Failed to create field");
    co_return http::writeJSON(201, *stored);
}

asio::awaitable<http::Response> DataRoutes::handleFieldItem(http::Request& req) {
    postgres::Executor ex(db_.pool());
    const std::string id(req.pathValue("id"));

    if (req.method() == "PUT") {
        UpdateBody body;
        auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        if (!decoded) co_return detail::invalidBody(decoded.error());
        const auto now = base::nowMillis();
        postgres::Params params;
        params.add(body.name)
            .add(typeOrDefault(body.fieldType))
            .add(body.fieldOptions)
            .add(alignmentOrDefault(body.alignment))
            .add(body.order)
            .add(now)
            .add(id);
        auto updated = co_await db_.pool().exec(kUpdateField, params);
        if (!updated) co_return http::writeJSONError(500, "Failed to update field");
        if (updated->affected() == 0) co_return http::writeJSONError(404, "Field not found");

        auto stored = co_await store::getField(ex, id);
        if (!stored) co_return http::writeJSONError(500, "Failed to update field");
        const std::string device = http::requestDeviceID(req, body.deviceId);
        auto noted = co_await store::enqueueNotification(
            ex, device, "updated", now, "field", id, stored->listId);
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
        postgres::Params params;
        params.add(now).add(id);
        auto marked = co_await tx.exec(kDeleteField, params);
        if (!marked) co_return marked.error();
        auto cascaded = co_await store::cascadeDeleteField(tx, id, field->listId, now);
        if (!cascaded) co_return cascaded.error();
        cascadeItemsDeleted = *cascaded;
        auto noted = co_await store::enqueueNotificationInTx(
            tx, device, "deleted", now, "field", id, field->listId);
        store::ignoreNotificationError(noted);
        co_return base::Result<void>{};
    };
    auto deleted = co_await postgres::WithTx(&db_.pool(), deleteField);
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
