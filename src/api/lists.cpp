/*
 * Serves lists: reading all or one, creating, updating and deleting. Writes go through the shared
 * createRecord, updateRecord and deleteRecord, each set up by a constant table, while removeList
 * does the list's own part of the delete transaction. A single read is different: handleListRead
 * is handed the query's rows and only turns them into a reply. In each notification the list's own
 * id also serves as the list id.
 */
#include "api/data_routes.hpp"
#include "api/resource_common.hpp"
#include "postgres/executor.hpp"
#include "postgres/tx.hpp"
#include "store/entity_store.hpp"
#include "store/records.hpp"

namespace wgk::api {
namespace {

// The list, then its fields and items.
asio::awaitable<base::Result<detail::Removal>> removeList(postgres::Tx& tx,
                                                          std::string_view id,
                                                          std::int64_t now) {
    auto marked = co_await store::markDeleted(tx, store::EntityKind::kList, id, now);
    if (!marked) co_return marked.error();
    // Stops before the cascade when no such list exists; deleteRecord answers 404 for this error.
    if (!*marked) co_return detail::noRows();
    // Runs in the same transaction as the marking, with the same timestamp.
    auto cascaded = co_await store::cascadeDeleteList(tx, id, now);
    if (!cascaded) co_return cascaded.error();
    co_return detail::Removal{.listId = std::string(id)};
}

}  // namespace

asio::awaitable<http::Response> DataRoutes::handleListCollection(http::Request& req) {
    postgres::Executor ex(db_.pool());
    if (req.method() == "GET") {
        auto lists = co_await store::queryLists(ex, false, std::nullopt);
        if (!lists) co_return http::writeJSONError(500, "Failed to fetch lists");
        co_return http::writeJSON(200, *lists);
    }

    // Any method but GET creates a list. listOf returns the record's own id, since a list belongs
    // to no other list.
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
    // A failed query and an empty result both arrive as errors; isNoRows tells them apart, giving
    // 500 for the first and 404 for the second.
    auto list = store::listFromRows(rows);
    if (!list) {
        co_return list.error().isNoRows() ? http::writeJSONError(404, "List not found")
                                          : http::writeJSONError(500, "Failed to fetch list");
    }
    // A deleted list still has its row, so it is turned away here with the same reply as an
    // unknown id.
    if (list->isDeleted) co_return http::writeJSONError(404, "List not found");
    co_return http::writeJSON(200, *list);
}

asio::awaitable<http::Response> DataRoutes::handleListItem(http::Request& req) {
    const std::string id(req.pathValue("id"));

    // GET comes through handleListRead.

    if (req.method() == "PUT") {
        // The id argument goes unused: the record already carries the id that updateRecord took
        // from the path.
        static constexpr detail::UpdateRoute<store::List, store::DataChange<store::List>> kUpdate{
            .entityType = "list",
            .notFound = "List not found",
            .failed = "Failed to update list",
            .write = [](postgres::Executor ex,
                        const store::DataChange<store::List>& change,
                        std::string_view,
                        std::int64_t now) { return store::replaceData(ex, change.record, now); },
            .get = &store::getList,
            // Its notification names its own id, before the read-back.
            .listOf = nullptr};
        co_return co_await detail::updateRecord(db_.pool(), req, id, kUpdate);
    }

    // DELETE: the router sends no other method here.
    static constexpr detail::DeleteRoute kDelete{.entityType = "list",
                                                 .notFound = "List not found",
                                                 .failed = "Failed to delete list",
                                                 .deleted = "List deleted successfully",
                                                 .readsBody = false,
                                                 .tellsCascade = false,
                                                 .remove = &removeList};
    co_return co_await detail::deleteRecord(db_.pool(), req, id, kDelete);
}

}  // namespace wgk::api
