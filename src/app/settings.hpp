#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/client_ip.hpp"
#include "postgres/startup_retry.hpp"
#include "sync/sync_routes.hpp"

namespace wgk::app {

/// Every setting of the server, read once at start-up; each module gets its part from main.
/// A new setting is a member here and its line in readSettings.
struct Settings {
    /// PORT: the TCP port on all interfaces.
    std::string port;
    /// DATABASE_URL, required.
    std::string databaseUrl;
    /// DB_INIT_RETRY_INTERVAL_MS and DB_INIT_RETRY_MAX_ATTEMPTS.
    postgres::StartupRetryOptions startupRetry{};
    /// NOTIF_RETENTION_MS; negative counts as 0.
    std::chrono::milliseconds notificationRetention{};
    /// SECRET: the internal routes' secret; the auth service requires it unless disabled.
    std::string secret;
    /// TRUSTED_PROXIES.
    std::vector<http::IpNetwork> trustedProxies;
    /// PRODUCTION: refuse plain HTTP.
    bool production = false;
    /// VEYRA_URL and QUORVEL_URL, as given: they seed the core-service configuration.
    std::string veyraUrl;
    std::string quorvelUrl;
    /// AUTH_DISABLED and COOKIE_SECURE, both compared untrimmed.
    bool authDisabled = false;
    bool cookieSecure = false;
    /// ALLOWED_ORIGINS: exact origins, in the order given.
    std::vector<std::string> allowedOrigins;
    /// APP_VERSION, "dev" when unset.
    std::string appVersion;
    /// NOTIF_STREAM_LIMIT; negative counts as 0.
    std::size_t streamLimit = 0;
    /// SYNC_MAX_FUTURE_SKEW_MS.
    sync::SyncOptions sync{};
    /// METRICS_TOKEN.
    std::string metricsToken;
    /// METRICS_ADDR split into host and port; both empty when unset.
    std::string metricsHost, metricsPort;
    /// REQUEST_LOG.
    bool requestLog = false;
    /// WGK_THREADS, or the usable CPUs.
    unsigned threads = 0;
    /// NOTIFY_SOCKET: the service manager's socket; empty when there is none.
    std::string notifySocket;
    /// SHUTDOWN_DRAIN_MS: how long SIGTERM keeps serving with /ready at 503 before the stop.
    std::chrono::milliseconds shutdownDrain{5000};
};

/// The settings from the environment, once the .env file has filled it. A setting that stops
/// the start-up is an error with its one-line message; of several, the first in this order:
/// DATABASE_URL, TRUSTED_PROXIES, METRICS_ADDR, WGK_THREADS, SHUTDOWN_DRAIN_MS, PRODUCTION
/// without proxies.
base::Result<Settings> readSettings();

}  // namespace wgk::app
