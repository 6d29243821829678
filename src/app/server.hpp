#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/data_routes.hpp"
#include "base/asio.hpp"
#include "http/client_ip.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "store/db.hpp"
#include "webui/web_root.hpp"

namespace wgk::app {

/// The record every handler of the server's own routes is bound to; lives for the whole process.
struct Server {
    store::DB db;
    std::string internalServiceSecret;
    std::vector<http::IPNetwork> trustedProxies;
    /// The list, field, item, value and poll handlers.
    api::DataRoutes data;

    /// Registers every route on `router`, in table order. `webRoot` must outlive the router.
    void registerRoutes(http::Router& router, const webui::WebRoot& webRoot);

    asio::awaitable<http::Response> handleHealth(http::Request& req);
    asio::awaitable<http::Response> handleInfo(http::Request& req);
    asio::awaitable<http::Response> handleTechStack(http::Request& req);
};

/// Stands in for a route whose handler is not built yet: 501 with the error envelope.
http::Handler notYetBuilt();

/// The web-application catch-all: the index page at "/", packaged files by path.
http::Handler webApplication(const webui::WebRoot& webRoot);

}  // namespace wgk::app
