/*
 * Serves the fields of a list: listing, creating, updating and deleting them. The listing queries
 * the store directly; the other routes fill in a constant table and hand it to createRecord,
 * updateRecord or deleteRecord, which decode, notify and reply. A delete calls back into
 * removeField within its transaction, and the result feeds both the notification and the reply.
 */
#include "api/data_routes.hpp"
#include "api/resource_common.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/entity_store.hpp"
#include "store/records.hpp"

namespace wgk::api {
namespace {

// The field, then its list's items when it was the list's last live field.
asio::awaitable<base::Result<detail::Removal>> removeField(postgres::Tx& tx,
                                                           std::string_view id,
                                                           std::int64_t now) {
    postgres::Executor txEx(tx);
    // Read first because the cascade and the notification need the list id. A no-rows error from
    // here becomes the 404 in deleteRecord.
    auto field = co_await store::getField(txEx, id);
    if (!field) co_return field.error();
    auto marked = co_await store::markDeleted(tx, store::EntityKind::kField, id, now);
    if (!marked) co_return marked.error();
    // Must follow the marking, so that this field no longer counts as live. With one live field,
    // marking leaves none and the items go too; with two, one remains and the items stay.
    auto cascaded = co_await store::cascadeDeleteField(tx, field->listId, now);
    if (!cascaded) co_return cascaded.error();
    co_return detail::Removal{.listId = std::move(field->listId), .cascadeItemsDeleted = *cascaded};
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
    // Filled by position, so the order must match CreateRoute: swapping the two messages would
    // still compile.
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
    const std::string id(req.pathValue("id"));

    if (req.method() == "PUT") {
        // The write ignores its id argument, because replaceData takes the whole record, whose id
        // updateRecord sets from the path before decoding the body.
        static constexpr detail::UpdateRoute<store::Field, store::DataChange<store::Field>> kUpdate{
            .entityType = "field",
            .notFound = "Field not found",
            .failed = "Failed to update field",
            .write = [](postgres::Executor ex,
                        const store::DataChange<store::Field>& change,
                        std::string_view,
                        std::int64_t now) { return store::replaceData(ex, change.record, now); },
            .get = &store::getField,
            .listOf = [](const store::Field& f) { return std::string_view(f.listId); }};
        co_return co_await detail::updateRecord(db_.pool(), req, id, kUpdate);
    }

    // Whatever is not a PUT ends up here and deletes, so the router must send only PUT and DELETE
    // to this handler.
    static constexpr detail::DeleteRoute kDelete{.entityType = "field",
                                                 .notFound = "Field not found",
                                                 .failed = "Failed to delete field",
                                                 .deleted = "Field deleted successfully",
                                                 .readsBody = true,
                                                 .tellsCascade = true,
                                                 .remove = &removeField};
    co_return co_await detail::deleteRecord(db_.pool(), req, id, kDelete);
}

}  // namespace wgk::api
