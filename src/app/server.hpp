#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/data_routes.hpp"
#include "auth/service.hpp"
#include "base/asio.hpp"
#include "coreconfig/quorvel.hpp"
#include "coreconfig/store.hpp"
#include "http/client_ip.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "store/db.hpp"
#include "sync/sync_routes.hpp"
#include "webui/web_root.hpp"

namespace wgk::app {

/// The record every handler of the server's own routes is bound to; lives for the whole process.
struct Server {
    store::DB db;
    std::string internalServiceSecret;
    std::vector<http::IpNetwork> trustedProxies;
    /// `METRICS_TOKEN`: when set, GET /metrics on the main port answers holders of this bearer
    /// token; the metrics listener asks for it too.
    std::string metricsToken{};
    /// The list, field, item, value and poll handlers.
    api::DataRoutes data;
    /// The auth service: session guards and the account routes.
    std::shared_ptr<auth::Service> auth{};
    /// The core-service configuration; set by main before the routes are registered.
    std::unique_ptr<coreconfig::Store> coreConfig{};
    /// Built by main from the internal secret and the store's Quorvel address.
    std::unique_ptr<coreconfig::QuorvelClient> quorvel{};
    /// The sync route and its slots; set by main before the routes are registered.
    std::unique_ptr<sync::SyncRoutes> syncRoutes{};
    /// `APP_VERSION`, shown by /api/tech-stack.
    std::string appVersion{};
    /// Set by main once a stop (or the drain before it) has begun; /ready then answers 503 so
    /// that load balancers route elsewhere. Read on every thread.
    std::atomic<bool> shuttingDown{false};

    /// Registers every route on `router`, in table order. `webRoot` must outlive the router.
    void registerRoutes(http::Router& router, const webui::WebRoot& webRoot);
    /// The routes of the separate metrics listener (`METRICS_ADDR`).
    void registerMetricsRoutes(http::Router& router);

    asio::awaitable<http::Response> handleHealth(http::Request& req);
    asio::awaitable<http::Response> handleInfo(http::Request& req);
    asio::awaitable<http::Response> handleTechStack(http::Request& req);
    /// 200 only when the database answers within a second and no stop has begun; 503 otherwise.
    asio::awaitable<http::Response> handleReady(http::Request& req);
    asio::awaitable<http::Response> handleMetrics(http::Request& req);
};

/// Lets a request through only with "Authorization: Bearer <token>"; everything passes when
/// `token` is empty.
http::Handler requireMetricsToken(std::string token, http::Handler next);

/// The version this binary was built as.
const char* buildVersion();

/// Registers the build-information series and the pool's gauges on the metrics page. The
/// pool is read through a weak reference when the page is rendered.
void registerProcessMetrics(const std::shared_ptr<postgres::Pool>& pool);

}  // namespace wgk::app
