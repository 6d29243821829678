#include "api/token_guard.hpp"
#include "app/server.hpp"
#include "http/json_reply.hpp"

namespace wgk::app {

http::Handler notYetBuilt() {
    return [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::writeJSONError(501, "Not implemented");
    };
}

http::Handler webApplication(const webui::WebRoot& webRoot) {
    return [&webRoot](http::Request& req) -> asio::awaitable<http::Response> {
        const std::string_view path = req.path();
        const webui::EmbeddedFile* file = nullptr;
        if (req.method() == "GET" || req.method() == "HEAD") {
            file = webRoot.find(path == "/" ? std::string_view("index.html") : path.substr(1));
        }
        if (!file) co_return http::textResponse(404, "404 page not found");
        http::Response res;
        res.headers.set("Content-Type", path == "/" || path.ends_with(".html")
                                            ? "text/html; charset=utf-8"
                                            : "application/octet-stream");
        res.body = std::string(file->data);
        co_return res;
    };
}

void Server::registerRoutes(http::Router& router, const webui::WebRoot& webRoot) {
    auto bind = [this](asio::awaitable<http::Response> (Server::*h)(http::Request&)) -> http::Handler {
        return [this, h](http::Request& req) { return (this->*h)(req); };
    };
    // Data and sync routes accept only a device bearer token.
    auto token = [this](asio::awaitable<http::Response> (api::DataRoutes::*h)(http::Request&)) {
        return api::requireAPIToken(
            db, [this, h](http::Request& req) { return (data.*h)(req); });
    };
    router.handle("GET /health", bind(&Server::handleHealth));
    router.handle("GET /api/info", bind(&Server::handleInfo));
    router.handle("PUT /api/core-services/internal", notYetBuilt());
    router.handle("GET /api/auth/status", notYetBuilt());
    router.handle("POST /api/auth/setup", notYetBuilt());
    router.handle("POST /api/auth/login", notYetBuilt());
    router.handle("PUT /api/auth/access/internal", notYetBuilt());
    router.handle("POST /api/auth/logout", notYetBuilt());
    router.handle("POST /api/auth/credentials", notYetBuilt());
    router.handle("GET /api/auth/users", notYetBuilt());
    router.handle("POST /api/auth/users", notYetBuilt());
    router.handle("PUT /api/auth/users/{id}", notYetBuilt());
    router.handle("PATCH /api/auth/users/{id}", notYetBuilt());
    router.handle("DELETE /api/auth/users/{id}", notYetBuilt());
    router.handle("GET /api/auth/totp/status", notYetBuilt());
    router.handle("POST /api/auth/totp/setup", notYetBuilt());
    router.handle("POST /api/auth/totp/enable", notYetBuilt());
    router.handle("POST /api/auth/totp/disable", notYetBuilt());
    router.handle("GET /api/auth/token/status", notYetBuilt());
    router.handle("POST /api/auth/token/regenerate", notYetBuilt());
    router.handle("GET /api/lists", token(&api::DataRoutes::handleListCollection));
    router.handle("POST /api/lists", token(&api::DataRoutes::handleListCollection));
    router.handle("GET /api/lists/{id}", token(&api::DataRoutes::handleListItem));
    router.handle("PUT /api/lists/{id}", token(&api::DataRoutes::handleListItem));
    router.handle("DELETE /api/lists/{id}", token(&api::DataRoutes::handleListItem));
    router.handle("POST /api/fields", token(&api::DataRoutes::handleFieldCollection));
    router.handle("GET /api/fields/list/{listId}", token(&api::DataRoutes::handleFieldsForList));
    router.handle("PUT /api/fields/{id}", token(&api::DataRoutes::handleFieldItem));
    router.handle("DELETE /api/fields/{id}", token(&api::DataRoutes::handleFieldItem));
    router.handle("POST /api/items", token(&api::DataRoutes::handleItemCollection));
    router.handle("POST /api/items/values", token(&api::DataRoutes::handleItemValueCollection));
    router.handle("/api/items/", token(&api::DataRoutes::handleItemPath));
    router.handle("POST /api/sync", api::requireAPIToken(db, notYetBuilt()));
    router.handle("GET /api/notifications/poll", token(&api::DataRoutes::handleNotificationPoll));
    router.handle("GET /api/tech-stack", bind(&Server::handleTechStack));
    router.handle("GET /web/data", notYetBuilt());
    router.handle("/", webApplication(webRoot));
}

}  // namespace wgk::app
