#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <libpq-fe.h>
#include <malloc.h>

#include "app/readiness.hpp"
#include "app/server.hpp"
#include "auth/tessary_store.hpp"
#include "base/cpus.hpp"
#include "config/dotenv.hpp"
#include "config/env.hpp"
#include "coreconfig/info.hpp"
#include "coreconfig/shared.hpp"
#include "http/middleware.hpp"
#include "http/observe.hpp"
#include "http/server.hpp"
#include "store/change_hub.hpp"

namespace wgk::app {
namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    // Other threads may be running; nothing of the process needs an orderly unwinding.
    std::_Exit(1);
}

constexpr auto kMaintenanceInterval = std::chrono::hours(1);
// How long requests in flight may take to finish once the server is asked to stop.
constexpr auto kShutdownGrace = std::chrono::seconds(25);

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Completion of a background task: a fault ends that task with one line, never the process.
auto logFaultOf(const char* task) {
    return [task](const std::exception_ptr& e) {
        if (e)
            std::fprintf(stderr, "[app] %s stopped after a fault: %s\n", task, describe(e).c_str());
    };
}

// Runs a context until it has no more work. A fault thrown out of a completion handler ends that
// handler's operation (its connection unwinds), and the loop goes on.
void runLoop(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            std::fprintf(
                stderr, "[app] event loop fault: %s\n", describe(std::current_exception()).c_str());
        }
    }
}

const char* signalName(int signal) {
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

struct Settings {
    std::string port;
    std::string databaseURL;
    std::string secret;
    std::vector<http::IPNetwork> trustedProxies;
    bool production = false;
    std::string metricsToken;
    // METRICS_ADDR split; both empty when unset.
    std::string metricsHost, metricsPort;
    bool requestLog = false;
    std::size_t streamLimit = 10000;
};

// "127.0.0.1:9464", "[::1]:9464" or ":9464" (every interface); false for anything else.
bool splitListenAddress(std::string_view text, std::string& host, std::string& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    std::string_view h = text.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    if (!h.empty()) (void)asio::ip::make_address(std::string(h), ec);
    if (ec) return false;
    host = std::string(h);
    port = std::string(text.substr(colon + 1));
    return true;
}

constexpr const char* kUsage = R"(Usage: wgkonni-server [--help | --version]

The Wgkonni back end: shared lists in PostgreSQL behind a REST and device-sync API.
It takes no other arguments; every setting is an environment variable, and an optional .env
file in the working directory fills those that are not set:

  PORT                        TCP port on all interfaces (8080)
  DATABASE_URL                PostgreSQL connection string (required)
  SECRET                      secret of the internal routes (X-Internal-Auth)
  TRUSTED_PROXIES             comma list of reverse-proxy addresses and CIDR ranges
  PRODUCTION                  true: refuse plain HTTP; requires TRUSTED_PROXIES
  VEYRA_URL                   base URL of the identity service
  AUTH_DISABLED               true: no login; every request is authenticated
  COOKIE_SECURE               true: Secure attribute on the cookies that clear a session
  QUORVEL_URL                 address of the node service
  ALLOWED_ORIGINS             comma list of origins allowed for cross-origin requests
  APP_VERSION                 version shown by /api/tech-stack (dev)
  NOTIF_RETENTION_MS          age at which notifications are deleted (604800000)
  NOTIF_STREAM_LIMIT          notification streams open at once in this process (10000)
  SYNC_MAX_FUTURE_SKEW_MS     how far in the future a synced time may lie (0)
  DB_INIT_RETRY_INTERVAL_MS   wait between database start-up attempts (5000)
  DB_INIT_RETRY_MAX_ATTEMPTS  database start-up attempts; 0 for ever (0)
  METRICS_TOKEN               bearer token for GET /metrics on the main port
  METRICS_ADDR                separate listener for GET /metrics, e.g. 127.0.0.1:9464
  REQUEST_LOG                 true: one line per request on standard output

Signals: SIGTERM or SIGINT stop the server gracefully.
)";

// Cancelling it stops the maintenance loops and a start-up retry wait.
struct BackgroundContext {
    asio::cancellation_signal startup, prune, cleanup;
    void cancel() {
        for (auto* s : {&startup, &prune, &cleanup}) s->emit(asio::cancellation_type::all);
    }
};

std::string libpqVersion() {
    const int v = PQlibVersion();
    return std::to_string(v / 10000) + "." + std::to_string(v % 10000);
}

asio::awaitable<void> run(std::vector<asio::io_context*> contexts,
                          Settings settings,
                          BackgroundContext& background) {
    const auto ex = co_await asio::this_coro::executor;
    // SIGTERM and SIGINT stop the server gracefully: no new connections, requests in flight
    // finish, idle connections close. Before the listener exists they end the start-up retries.
    asio::signal_set signals(ex, SIGTERM, SIGINT);
    int stopSignal = 0;
    http::HttpServer* listening = nullptr;
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        stopSignal = signal;
        if (listening != nullptr) {
            notifyServiceManager("STOPPING=1");
            listening->close();
        } else {
            background.cancel();
        }
    });

    auto db = co_await store::connectWithRetry(ex, settings.databaseURL);
    if (!db && stopSignal != 0) {
        std::printf("Wgkonni server stopped on %s\n", signalName(stopSignal));
        co_return;
    }
    if (!db) fatal("database initialization failed: " + db.error().message());
    registerProcessMetrics(db->pool().shared_from_this());

    asio::co_spawn(
        ex,
        db->pruneExpiredSessions(kMaintenanceInterval),
        asio::bind_cancellation_slot(background.prune.slot(), logFaultOf("session prune")));
    asio::co_spawn(ex,
                   db->cleanupNotifications(kMaintenanceInterval),
                   asio::bind_cancellation_slot(background.cleanup.slot(),
                                                logFaultOf("notification cleanup")));

    const std::string veyraURL = config::envText("VEYRA_URL");
    if (config::envFlagUntrimmed("AUTH_DISABLED")) {
        std::printf(
            "auth: DISABLED (AUTH_DISABLED=true) -- every request is treated as authenticated\n");
    } else if (!veyraURL.empty()) {
        std::printf("auth: Veyra at %s\n", veyraURL.c_str());
    } else {
        std::printf(
            "auth: PENDING (VEYRA_URL not set) -- waiting for Orrindel to push an Veyra URL; "
            "auth calls fail closed until then\n");
    }
    std::shared_ptr<auth::Service> authService =
        auth::newAuthService(*db,
                             veyraURL,
                             config::envFlagUntrimmed("COOKIE_SECURE"),
                             config::envFlagUntrimmed("AUTH_DISABLED"),
                             settings.trustedProxies);

    // Seeded from the environment as given: only pushes are validated.
    coreconfig::Info seed;
    seed.VeyraURL = veyraURL;
    seed.QuorvelURL = config::envText("QUORVEL_URL");
    auto coreConfig = std::make_unique<coreconfig::Store>(coreconfig::normalizeInfo(seed));
    coreConfig->OnUpdate([authService](const coreconfig::Info& info) {
        if (!info.VeyraURL.empty()) authService->SetVeyraBaseURL(info.VeyraURL);
    });
    // Pushes are kept in the database and followed there, so every process serves the last one.
    auto sharedConfig = std::make_shared<coreconfig::SharedConfig>(
        ex, db->pool().shared_from_this(), *coreConfig, settings.secret);
    if (auto loaded = co_await sharedConfig->load(); !loaded) {
        std::fprintf(stderr, "[coreconfig] read failed: %s\n", loaded.error().message().c_str());
    }
    sharedConfig->start();
    auto quorvel = std::make_unique<coreconfig::QuorvelClient>(
        settings.secret, [store = coreConfig.get()] { return store->Get().QuorvelURL; });

    Server server{
        *db, settings.secret, settings.trustedProxies, settings.metricsToken, api::DataRoutes(*db)};
    server.coreConfig = std::move(coreConfig);
    server.auth = authService;
    server.quorvel = std::move(quorvel);
    server.syncRoutes = std::make_unique<sync::SyncRoutes>(*db);
    store::ChangeHub::Options hubOptions;
    hubOptions.maxStreams = settings.streamLimit;
    hubOptions.render = api::eventStreamText;
    auto changeHub =
        std::make_shared<store::ChangeHub>(ex, db->pool().shared_from_this(), hubOptions);
    changeHub->start();
    server.data.setChangeHub(changeHub);

    auto webRoot = webui::WebRoot::open("web");
    if (!webRoot) fatal("embedded web assets missing: " + webRoot.error().message());

    http::Router router;
    server.registerRoutes(router, *webRoot);

    const auto originList = http::allowedOriginsFromEnv();
    std::set<std::string, std::less<>> origins(originList.begin(), originList.end());
    http::Handler app = [&router](http::Request& req) { return router.serve(req); };
    app = http::withCORS(std::move(origins), std::move(app));
    app = http::withGzip(std::move(app));
    app = http::withSecurityHeaders(std::move(app));
    if (settings.production) app = http::withHTTPSRequired(server.trustedProxies, std::move(app));
    std::unique_ptr<http::RequestLog> requestLog;
    if (settings.requestLog) requestLog = std::make_unique<http::RequestLog>(stdout);
    app = http::withObservability(router, server.trustedProxies, requestLog.get(), std::move(app));

    if (settings.production) {
        std::printf(
            "PRODUCTION=true: plain HTTP requests are refused unless they arrive over TLS or "
            "through a trusted proxy that sets X-Forwarded-Proto: https\n");
    } else {
        std::fprintf(stderr,
                     "WARNING: TLS is off in this process, so passwords, session cookies and sync "
                     "tokens cross the network unencrypted unless a TLS proxy is in front. Set "
                     "PRODUCTION=true to refuse plain HTTP.\n");
    }

    // Metrics on an address of their own, kept out of what the reverse proxy publishes.
    http::Router metricsRouter;
    std::unique_ptr<http::HttpServer> metricsListener;
    if (!settings.metricsPort.empty()) {
        server.registerMetricsRoutes(metricsRouter);
        metricsListener = std::make_unique<http::HttpServer>(
            std::vector<asio::io_context*>{contexts.front()},
            [&metricsRouter](http::Request& req) { return metricsRouter.serve(req); },
            http::ServerOptions{});
        if (auto r = metricsListener->listen(settings.metricsHost, settings.metricsPort); !r) {
            fatal("server error: metrics listener: " + r.error().message());
        }
        asio::co_spawn(ex, metricsListener->serve(), [](const std::exception_ptr&, auto r) {
            if (!r)
                std::fprintf(
                    stderr, "[app] metrics listener stopped: %s\n", r.error().message().c_str());
        });
    }

    http::HttpServer listener(std::move(contexts), std::move(app), http::ServerOptions{});
    if (auto r = listener.listen(settings.port); !r) fatal("server error: " + r.error().message());
    std::printf("Wgkonni server listening on :%s\n", settings.port.c_str());
    std::printf("Database: PostgreSQL (client libpq %s)\n", libpqVersion().c_str());
    if (metricsListener) {
        std::printf("Metrics listening on %s:%s\n",
                    settings.metricsHost.empty() ? "" : settings.metricsHost.c_str(),
                    settings.metricsPort.c_str());
    }

    listening = &listener;
    if (stopSignal != 0) {
        listener.close();
    } else {
        notifyServiceManager("READY=1");
    }
    if (auto r = co_await listener.serve(); !r) fatal("server error: " + r.error().message());
    if (metricsListener) co_await metricsListener->shutdown(std::chrono::seconds(1));
    // Streams and long polls would otherwise hold the shutdown for the whole grace period.
    changeHub->stop();
    sharedConfig->stop();
    const std::size_t cutOff = co_await listener.shutdown(kShutdownGrace);
    server.db.close();
    background.cancel();
    if (cutOff == 0) {
        std::printf("Wgkonni server stopped on %s\n", signalName(stopSignal));
    } else {
        std::printf("Wgkonni server stopped on %s; %zu connections cut off after %lld s\n",
                    signalName(stopSignal),
                    cutOff,
                    static_cast<long long>(kShutdownGrace.count()));
        // Handlers that ignored their cancellation may still hold the objects of this frame.
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

}  // namespace
}  // namespace wgk::app

int main(int argc, char** argv) try {
    using namespace wgk;
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (argc == 2 && (arg == "--version" || arg == "-V")) {
            std::printf("wgkonni-server %s\n", app::buildVersion());
            return 0;
        }
        if (argc == 2 && (arg == "--help" || arg == "-h")) {
            std::fputs(app::kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "wgkonni-server: unknown argument %s\n%s", argv[1], app::kUsage);
        return 2;
    }
    // Log lines must reach a pipe as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Sync bodies, replies and statement parameters run to tens of megabytes and live for one
    // request: mapped on their own, they go back to the system when freed instead of staying
    // in a thread's heap (the default threshold grows past them after the first one).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    config::loadDotEnv(".env");

    app::Settings settings;
    settings.port = config::envOrDefault("PORT", "8080");
    settings.databaseURL = config::envText("DATABASE_URL");
    if (settings.databaseURL.empty()) app::fatal("DATABASE_URL environment variable is required");
    settings.secret = config::envText("SECRET");
    const char* proxies = std::getenv("TRUSTED_PROXIES");
    auto trusted = http::parseTrustedProxies(proxies ? proxies : "");
    if (!trusted) app::fatal(trusted.error().message());
    settings.trustedProxies = std::move(*trusted);
    settings.production = config::envFlagTrimmed("PRODUCTION");
    settings.metricsToken = config::envText("METRICS_TOKEN");
    settings.requestLog = config::envFlagTrimmed("REQUEST_LOG");
    settings.streamLimit = static_cast<std::size_t>(
        std::max<std::int64_t>(0, config::envInt64("NOTIF_STREAM_LIMIT", 10000)));
    if (const std::string addr = config::envText("METRICS_ADDR"); !addr.empty()) {
        if (!app::splitListenAddress(addr, settings.metricsHost, settings.metricsPort)) {
            app::fatal("METRICS_ADDR must be an address and port such as 127.0.0.1:9464, not " +
                       addr);
        }
    }
    unsigned threads = base::usableCpus();
    if (const std::string text = config::envText("WGK_THREADS"); !text.empty()) {
        const std::int64_t n = config::envInt64("WGK_THREADS", 0);
        if (n < 1 || n > std::numeric_limits<unsigned>::max()) {
            app::fatal("WGK_THREADS must be a positive integer, not " + text);
        }
        threads = static_cast<unsigned>(n);
    }
    if (settings.production && settings.trustedProxies.empty()) {
        app::fatal(
            "PRODUCTION=true requires TRUSTED_PROXIES: HTTPS must be terminated by a reverse "
            "proxy listed there");
    }

    // One single-threaded context per usable CPU: a connection's work never hops between threads.
    const http::Contexts owned(threads);
    const std::vector<asio::io_context*>& contexts = owned.all();
    asio::io_context& first = *contexts.front();
    app::BackgroundContext background;
    asio::co_spawn(first,
                   app::run(contexts, std::move(settings), background),
                   asio::bind_cancellation_slot(
                       background.startup.slot(), [&contexts](const std::exception_ptr& e) {
                           if (e) app::fatal("server error: " + app::describe(e));
                           // Stopped in order: nothing is left to serve.
                           for (auto* ctx : contexts) ctx->stop();
                       }));

    // The other contexts wait for connections until the main one is done.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        idle.push_back(asio::make_work_guard(*contexts[i]));
        pool.emplace_back([ctx = contexts[i]] { app::runLoop(*ctx); });
    }
    app::runLoop(first);
    for (auto* ctx : contexts) ctx->stop();
    for (auto& t : pool) t.join();
    return 0;
} catch (const std::exception& e) {
    // What throws before the threads start (an io_context without descriptors, ...) ends like
    // the other start-up failures rather than in std::terminate.
    wgk::app::fatal(std::string("server error: ") + e.what());
}
