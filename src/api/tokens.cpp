/*
 * Tells a signed-in user whether a device token exists and issues a new one. Both handlers get the
 * account id from currentUserId_ and answer 401 before touching the store when there is none.
 * Regeneration goes from random token to digest to store to reply, and a failure before the reply
 * gives 500.
 */
#include "api/tokens.hpp"

#include "http/json_reply.hpp"
#include "store/api_tokens.hpp"

namespace wgk::api {

asio::awaitable<http::Response> TokenRoutes::handleTokenStatus(http::Request& req) {
    const auto userId = currentUserId_(req);
    if (!userId) co_return http::writeJSONError(401, "Authentication required");
    auto has = co_await store::hasAPIToken(db_.pool(), *userId);
    if (!has) co_return http::writeJSONError(500, "Internal server error");
    const bool hasToken = *has;
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("hasToken");
        w.boolean(hasToken);
        w.endObject();
    });
}

asio::awaitable<http::Response> TokenRoutes::handleTokenRegenerate(http::Request& req) {
    const auto userId = currentUserId_(req);
    if (!userId) co_return http::writeJSONError(401, "Authentication required");
    auto token = store::randomToken();
    if (!token) co_return http::writeJSONError(500, "Internal server error");
    // Only the digest is stored; the token itself leaves the server in this reply alone.
    const std::string digest = store::hashToken(*token);
    // Must finish before the reply is written: on failure the caller gets 500 and never sees a
    // token whose digest was not stored.
    auto stored = co_await store::regenerateAPIToken(db_.pool(), *userId, digest);
    if (!stored) co_return http::writeJSONError(500, "Internal server error");
    const std::string& issued = *token;
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("token");
        w.string(issued);
        w.endObject();
    });
}

}  // namespace wgk::api
