/*
 * Builds the route tables of the main port and of the metrics listener. Small local adapters turn
 * member functions into handlers, and guards are wrapped around those handlers once, at
 * registration; a request then passes the wrappers from the outside in. Device routes go through
 * the API token guard, browser routes through the auth service's session guards, and a few routes
 * carry neither. The auth service and the core configuration are dereferenced while the table is
 * built, so both must be set beforehand. Many handlers keep a pointer to the Server, which must
 * outlive the routers.
 */
#include "api/token_guard.hpp"
#include "api/tokens.hpp"
#include "api/web_data.hpp"
#include "app/openapi.hpp"
#include "app/server.hpp"
#include "auth/tessary_store.hpp"
#include "coreconfig/handler.hpp"
#include "http/json_reply.hpp"
#include "http/rate_limit.hpp"
#include "store/entity_store.hpp"
#include "webui/spa.hpp"

namespace wgk::app {

void Server::registerRoutes(http::Router& router, const webui::WebRoot& webRoot) {
    auto bind =
        [this](asio::awaitable<http::Response> (Server::*h)(http::Request&)) -> http::Handler {
        // The pointer to the Server is captured, not a copy, so a handler sees its current state,
        // such as the shutdown flag, on each request.
        return [this, h](http::Request& req) { return (this->*h)(req); };
    };
    // Data and sync routes accept only a device bearer token.
    auto token = [this](asio::awaitable<http::Response> (api::DataRoutes::*h)(http::Request&)) {
        // Wraps the member call in the token guard, so a route registered through this adapter
        // cannot be left without it.
        return api::requireAPIToken(db, [this, h](http::Request& req) { return (data.*h)(req); });
    };
    // Browser routes: the session guards of the auth service and the account rate limits.
    auto limits = std::make_shared<http::AuthRateLimits>(
        trustedProxies, http::steadyNow, auth::databaseCounts(db));
    // Each handler holds its own shared pointer to the auth service as it was at registration;
    // assigning another service to the Server later would not reach these routes. The get() is
    // needed because shared_ptr has no ->* operator.
    auto account = [svc = auth](asio::awaitable<http::Response> (auth::Service::*h)(http::Request&))
        -> http::Handler { return [svc, h](http::Request& req) { return (svc.get()->*h)(req); }; };
    // Optional is the outermost guard and the login requirement sits inside it, next to the
    // handler.
    auto session = [svc = auth](http::Handler h) {
        return svc->Optional(svc->RequireIfLoginRequired(std::move(h)));
    };
    // Stricter than session: Require stands where the conditional login check was, and the user
    // manager check is the last guard before the handler.
    auto manager = [svc = auth](http::Handler h) {
        return svc->Optional(svc->Require(svc->RequireUserManager(std::move(h))));
    };
    // The token routes read the signed-in user through a callback: api/ sits beside auth/.
    auto tokens = std::make_shared<api::TokenRoutes>(
        db, [](const http::Request& req) -> std::optional<std::int64_t> {
            // Without a signed-in user the callback yields no id, which leaves that case to the
            // token routes.
            const auto user = auth::UserFromContext(req);
            if (!user) return std::nullopt;
            return user->ID;
        });
    // The handlers share ownership of the token routes object. It is a local of this function, so
    // a plain reference would dangle after the return.
    auto tokenRoute = [tokens](asio::awaitable<http::Response> (api::TokenRoutes::*h)(
                          http::Request&)) -> http::Handler {
        return [tokens, h](http::Request& req) { return (tokens.get()->*h)(req); };
    };
    // The two probes carry no guard, because a load balancer has neither a session nor a device
    // token.
    router.handle("GET /health", bind(&Server::handleHealth));
    router.handle("GET /ready", bind(&Server::handleReady));
    // Without a token the page is served only on the metrics listener, if at all.
    if (!metricsToken.empty()) {
        router.handle("GET /metrics",
                      requireMetricsToken(metricsToken, bind(&Server::handleMetrics)));
    }
    router.handle("GET /api/info", bind(&Server::handleInfo));
    router.handle("GET /api/openapi.json", handleOpenApi);
    // Takes the internal secret instead of a session guard. The configuration store is
    // dereferenced here, at registration, not on the first request.
    router.handle("PUT /api/core-services/internal",
                  coreconfig::Handler(internalServiceSecret, *coreConfig));
    router.handle("GET /api/auth/status", account(&auth::Service::Status));
    // Sign-up and login stand outside the session guard, since their callers have no session yet;
    // the rate limits wrap them instead. Login has a limiter of its own.
    router.handle("POST /api/auth/setup", limits->perClient(account(&auth::Service::Signup)));
    router.handle("POST /api/auth/login", limits->login(account(&auth::Service::Login)));
    router.handle("PUT /api/auth/access/internal",
                  auth->SetLoginRequiredInternal(internalServiceSecret));
    router.handle("POST /api/auth/logout", session(account(&auth::Service::Logout)));
    router.handle("POST /api/auth/credentials", session(account(&auth::Service::UpdateMe)));
    router.handle("GET /api/auth/users", manager(account(&auth::Service::ManagedUsers)));
    router.handle("POST /api/auth/users", manager(account(&auth::Service::ManagedCreateUser)));
    // PUT and PATCH lead to the same update handler.
    router.handle("PUT /api/auth/users/{id}", manager(account(&auth::Service::ManagedUpdateUser)));
    router.handle("PATCH /api/auth/users/{id}",
                  manager(account(&auth::Service::ManagedUpdateUser)));
    router.handle("DELETE /api/auth/users/{id}",
                  manager(account(&auth::Service::ManagedDeleteUser)));
    // The rate limit is the outer wrapper here and the session guard the inner one, so requests
    // count per client before the session is looked at.
    router.handle("GET /api/auth/totp/status",
                  limits->perClient(session(account(&auth::Service::TOTPStatus))));
    router.handle("POST /api/auth/totp/setup",
                  limits->perClient(session(account(&auth::Service::TOTPInitiate))));
    router.handle("POST /api/auth/totp/enable",
                  limits->perClient(session(account(&auth::Service::TOTPVerify))));
    router.handle("POST /api/auth/totp/disable",
                  limits->perClient(session(account(&auth::Service::TOTPDisable))));
    router.handle("GET /api/auth/token/status",
                  session(tokenRoute(&api::TokenRoutes::handleTokenStatus)));
    router.handle("POST /api/auth/token/regenerate",
                  limits->perClient(session(tokenRoute(&api::TokenRoutes::handleTokenRegenerate))));
    // Both methods share one handler. The same holds for PUT and DELETE on a single list or field
    // below.
    router.handle("GET /api/lists", token(&api::DataRoutes::handleListCollection));
    router.handle("POST /api/lists", token(&api::DataRoutes::handleListCollection));
    // The list's read and the token lookup are one statement.
    router.handle(
        "GET /api/lists/{id}",
        api::requireApiTokenWithRead(db,
                                     {store::getListSql(),
                                      [](const http::Request& req) {
                                          postgres::Params p;
                                          // The path's id is the only parameter that this route
                                          // adds for the list query.
                                          p.add(req.pathValue("id"));
                                          return p;
                                      }},
                                     [this](http::Request& req, base::Result<postgres::Rows> rows) {
                                         // The rows arrive as a Result, so a failed read reaches
                                         // the handler too and has to be answered there.
                                         return data.handleListRead(req, std::move(rows));
                                     }));
    router.handle("GET /api/lists/{id}/digest", token(&api::DataRoutes::handleListDigest));
    router.handle("POST /api/digests", token(&api::DataRoutes::handleDigests));
    router.handle("PUT /api/lists/{id}", token(&api::DataRoutes::handleListItem));
    router.handle("DELETE /api/lists/{id}", token(&api::DataRoutes::handleListItem));
    router.handle("POST /api/fields", token(&api::DataRoutes::handleFieldCollection));
    router.handle("GET /api/fields/list/{listId}", token(&api::DataRoutes::handleFieldsForList));
    router.handle("PUT /api/fields/{id}", token(&api::DataRoutes::handleFieldItem));
    router.handle("DELETE /api/fields/{id}", token(&api::DataRoutes::handleFieldItem));
    router.handle("POST /api/items", token(&api::DataRoutes::handleItemCollection));
    router.handle("POST /api/items/values", token(&api::DataRoutes::handleItemValueCollection));
    // Without a method this pattern takes the whole subtree for every method, and the handler
    // dispatches by path. The API document must name it as an x-route.
    router.handle("/api/items/", token(&api::DataRoutes::handleItemPath));
    // Written out because the token adapter accepts only members of DataRoutes. The sync object is
    // looked up on each request.
    router.handle("POST /api/sync", api::requireAPIToken(db, [this](http::Request& req) {
                      return syncRoutes->handleSync(req);
                  }));
    router.handle("GET /api/notifications/poll", token(&api::DataRoutes::handleNotificationPoll));
    router.handle("GET /api/notifications/stream",
                  token(&api::DataRoutes::handleNotificationStream));
    router.handle("GET /api/tech-stack", session(bind(&Server::handleTechStack)));
    router.handle("GET /web/data",
                  session([this](http::Request& req) { return api::handleWebData(db, req); }));
    // A browser stream: the handler belongs to DataRoutes but needs the session guard, so the
    // token adapter is not used.
    router.handle("GET /web/stream",
                  session([this](http::Request& req) { return data.handleSessionStream(req); }));
    // The catch-all for paths that no other pattern claims.
    router.handle("/", webui::spaFileServer(webRoot));
}

void Server::registerMetricsRoutes(http::Router& router) {
    // Registered even when the token is empty, unlike on the main port; the guard then returns the
    // handler unwrapped and the page is open on this listener.
    router.handle("GET /metrics", requireMetricsToken(metricsToken, [this](http::Request& req) {
                      return handleMetrics(req);
                  }));
    // This listener serves no web pages, so every other path gets a JSON 404.
    router.handle("/", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::writeJSONError(404, "Not found");
    });
}

}  // namespace wgk::app
