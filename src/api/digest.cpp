/*
 * Answers digest requests, for one list named in the path or for a batch named in a JSON body.
 * Both handlers get their results from store::digestLists and pass them to writeDigest, so an
 * entry has the same shape in either reply. They part on an id that is not found: the single route
 * turns it into a 404, while the batch route still answers 200 and keeps the entry with a null
 * digest.
 */
#include "api/digest.hpp"

#include <span>

#include "api/data_routes.hpp"
#include "api/resource_common.hpp"
#include "http/json_reply.hpp"
#include "json/writer.hpp"
#include "store/digest.hpp"

namespace wgk::api {

namespace {

constexpr std::string_view kDigestFailed = "Failed to compute digest";
constexpr std::string_view kBadListIds = "listIds must hold 1 to 100 list ids";

void writeDigest(json::Writer& w, const store::ListDigest& d) {
    w.beginObject();
    w.key("listId");
    w.string(d.listId);
    w.key("rows");
    w.integer(d.rows);
    w.key("digest");
    if (d.found) {
        w.string(d.digest);
    } else {
        w.null();
    }
    w.endObject();
}

}  // namespace

base::Result<void> decodeJson(json::Reader& r, DigestRequest& d) {
    return json::decodeObject(r, {{"listIds", d.listIds}});
}

asio::awaitable<http::Response> DataRoutes::handleListDigest(http::Request& req) {
    const std::string id(req.pathValue("id"));
    // The span points at the local id, which stays alive in the coroutine frame until the query is
    // done.
    auto digests = co_await store::digestLists(db_.pool(), std::span(&id, 1));
    if (!digests) co_return http::writeJSONError(500, kDigestFailed);
    const store::ListDigest& d = digests->front();
    // The same reply as the list's own read gives for an id it does not know.
    if (!d.found) co_return http::writeJSONError(404, "List not found");
    co_return http::writeJSON(200, [&](json::Writer& w) { writeDigest(w, d); });
}

asio::awaitable<http::Response> DataRoutes::handleDigests(http::Request& req) {
    DigestRequest body;
    if (auto decoded = co_await http::decodeJSONLimit(req, body, http::kResourceBodyLimit);
        !decoded) {
        co_return detail::invalidBody(decoded.error());
    }
    // Checked before the database is used: 1 and 100 ids pass, 0 and 101 get the 400. Repeated ids
    // count each time.
    if (body.listIds.empty() || body.listIds.size() > kMaxDigestLists) {
        co_return http::writeJSONError(400, kBadListIds);
    }
    auto digests = co_await store::digestLists(db_.pool(), body.listIds);
    if (!digests) co_return http::writeJSONError(500, kDigestFailed);
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("digests");
        w.beginArray();
        for (const store::ListDigest& d : *digests) writeDigest(w, d);
        w.endArray();
        w.endObject();
    });
}

}  // namespace wgk::api
