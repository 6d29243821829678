/*
 * Takes the bearer token out of a request and wraps handlers so that they run only for a token
 * whose digest the store knows. Both wrappers hash the token and look up its owner before control
 * passes on: one then calls the next handler, the other joins the lookup to the handler's first
 * read and passes on that result. A missing or unknown token ends in 401, a failed lookup in 500.
 */
#include "api/token_guard.hpp"

#include "base/text.hpp"
#include "http/json_reply.hpp"
#include "store/api_tokens.hpp"

namespace wgk::api {

std::string extractBearerValue(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer ";
    // The prefix includes its space: "Bearer  abc " gives "abc", while "bearer abc" and a bare
    // "Bearer" give an empty token.
    if (!authorization.starts_with(kScheme)) return {};
    return std::string(base::trimUnicodeSpace(authorization.substr(kScheme.size())));
}

std::string extractBearer(const http::Request& req) {
    return extractBearerValue(req.header("Authorization"));
}

http::Handler requireAPIToken(store::DB db, http::Handler next) {
    return [db,
            next = std::move(next)](http::Request& req) mutable -> asio::awaitable<http::Response> {
        const std::string token = extractBearer(req);
        if (token.empty()) co_return http::writeJSONError(401, "No bearer token provided");
        const std::string digest = store::hashToken(token);
        auto owner = co_await store::getAPITokenUserID(db.pool(), digest);
        if (!owner) co_return http::writeJSONError(500, "Internal server error");
        // The outer result says whether the lookup worked, the inner one whether the digest has an
        // owner.
        if (!*owner) co_return http::writeJSONError(401, "Invalid API token");
        co_return co_await next(req);
    };
}

http::Handler requireApiTokenWithRead(store::DB db, GuardedRead read, ReadReply reply) {
    // Built once per route; read.sql is a view used again on later requests, so its text must
    // outlive the handler.
    std::string guarded = store::guardedReadSql(read.sql);
    return [db, guarded = std::move(guarded), read = std::move(read), reply = std::move(reply)](
               http::Request& req) mutable -> asio::awaitable<http::Response> {
        const std::string token = extractBearer(req);
        if (token.empty()) co_return http::writeJSONError(401, "No bearer token provided");
        const std::string digest = store::hashToken(token);
        postgres::Params p = read.params(req);
        // Added after the read's own parameters, so their positions stay as read.sql numbers them.
        p.add(digest);
        auto rows = co_await db.pool().execShared(guarded, std::move(p));
        // A failed statement does not tell a failed lookup from a failed read (a NUL in the
        // id, say), and an unknown token must still get 401: the two apart do.
        store::TokenOwnerAndRead checked;
        if (rows) {
            checked = store::ownerAndRead(*rows);
        } else {
            // p was moved into the joined statement, so the parameters are built anew, without the
            // digest.
            postgres::Statement alone{read.sql, read.params(req)};
            checked =
                co_await store::getApiTokenUserIdWithRead(db.pool(), digest, std::move(alone));
        }
        if (!checked.owner) co_return http::writeJSONError(500, "Internal server error");
        if (!*checked.owner) co_return http::writeJSONError(401, "Invalid API token");
        co_return co_await reply(req, std::move(checked.read));
    };
}

}  // namespace wgk::api
