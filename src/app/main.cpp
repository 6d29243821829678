#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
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
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libpq-fe.h>
#include <malloc.h>

#include "app/readiness.hpp"
#include "app/server.hpp"
#include "app/settings.hpp"
#include "auth/tessary_store.hpp"
#include "base/exception.hpp"
#include "config/dotenv.hpp"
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
    // _Exit does not flush the stdio buffers, so lines still waiting in stdout would be lost
    // without this.
    std::fflush(nullptr);
    // Other threads may be running; nothing of the process needs an orderly unwinding.
    std::_Exit(1);
}

constexpr auto kMaintenanceInterval = std::chrono::hours(1);
// How long requests in flight may take to finish once the server is asked to stop.
constexpr auto kShutdownGrace = std::chrono::seconds(25);

// Completion of a background task: a fault ends that task with one line, never the process.
auto logFaultOf(const char* task) {
    return [task](const std::exception_ptr& e) {
        if (e) {
            std::fprintf(stderr,
                         "[app] %s stopped after a fault: %s\n",
                         task,
                         base::exceptionMessage(e).c_str());
        }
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
            std::fprintf(stderr, "[app] event loop fault: %s\n", base::exceptionMessage().c_str());
        }
    }
}

const char* signalName(int signal) {
    // The signal set waits for these two signals only, so whatever is not SIGINT is SIGTERM.
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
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
  SHUTDOWN_DRAIN_MS           how long SIGTERM serves on with /ready at 503 before the
                              stop; 0 for none (5000)

Signals: SIGTERM drains, then stops the server gracefully; SIGINT, or a second signal
during the drain, stops it gracefully at once.
)";

// Cancelling it stops the maintenance loops and a start-up retry wait.
struct BackgroundContext {
    // A slot holds one handler at a time, so each task has a signal of its own. They are emitted
    // from the first context's thread, where these tasks also run.
    asio::cancellation_signal startup, prune, cleanup;
    void cancel() {
        for (auto* s : {&startup, &prune, &cleanup}) s->emit(asio::cancellation_type::all);
    }
};

std::string libpqVersion() {
    const int v = PQlibVersion();
    // From version 10 on, libpq reports major * 10000 + minor: 160004 becomes "16.4".
    return std::to_string(v / 10000) + "." + std::to_string(v % 10000);
}

// How a drain's length reads in its log line: "5 s", or "1500 ms" when not whole seconds.
std::string drainText(std::chrono::milliseconds drain) {
    const long long ms = drain.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// SIGTERM and SIGINT stop the server gracefully: no new connections, requests in flight
// finish, idle connections close. SIGTERM first drains: /ready answers 503 while everything
// else is served, so that a load balancer takes the process out of rotation before its port
// closes. A second signal during the drain, or SIGINT, stops at once. Before the database is
// open they end the start-up retries; after it, the listener closes as soon as it is handed over.
class StopSignals {
public:
    StopSignals(const asio::any_io_executor& ex,
                std::string notifySocket,
                std::chrono::milliseconds drain,
                BackgroundContext& background)
        : signals_(ex, SIGTERM, SIGINT),
          drainTimer_(ex),
          notifySocket_(std::move(notifySocket)),
          drain_(drain),
          background_(background) {
        waitForSignal();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// The signal that asked the server to stop; 0 while none has.
    int received() const { return received_; }

    /// The database is open: a signal from now on waits for closeOnSignal, since cancelling the
    /// start-up would end its remaining steps with an error.
    void startupDone() { startupDone_ = true; }

    /// From now on a signal drains and closes `listener` and turns `shuttingDown` on; one that
    /// came already closes it at once, and otherwise the service manager hears that the server
    /// is ready.
    void closeOnSignal(http::HttpServer& listener, std::atomic<bool>& shuttingDown) {
        listening_ = &listener;
        shuttingDown_ = &shuttingDown;
        if (received_ != 0) {
            shuttingDown.store(true);
            listener.close();
        } else {
            notifyServiceManager(notifySocket_, "READY=1");
        }
    }

private:
    void waitForSignal() {
        signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            onSignal(signal);
            waitForSignal();
        });
    }

    void onSignal(int signal) {
        const bool first = received_ == 0;
        if (first) received_ = signal;
        if (listening_ == nullptr) {
            if (!startupDone_) background_.cancel();
        } else if (first && signal == SIGTERM && drain_.count() > 0) {
            startDrain();
        } else {
            stopNow();
        }
    }

    void startDrain() {
        shuttingDown_->store(true);
        std::printf("Wgkonni server draining for %s on SIGTERM\n", drainText(drain_).c_str());
        notifyServiceManager(notifySocket_, "STOPPING=1");
        drainTimer_.expires_after(drain_);
        drainTimer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) stopNow();
        });
    }

    void stopNow() {
        if (stopped_) return;
        stopped_ = true;
        if (!shuttingDown_->exchange(true)) notifyServiceManager(notifySocket_, "STOPPING=1");
        drainTimer_.cancel();
        listening_->close();
    }

    asio::signal_set signals_;
    asio::steady_timer drainTimer_;
    std::string notifySocket_;
    std::chrono::milliseconds drain_;
    BackgroundContext& background_;
    int received_ = 0;
    bool startupDone_ = false;
    bool stopped_ = false;
    http::HttpServer* listening_ = nullptr;
    std::atomic<bool>* shuttingDown_ = nullptr;
};

// What the server runs on once the database is open. Handlers point into it, so it stays in
// place until the server has stopped; members go in the reverse order of their building.
struct Application {
    Application(const store::DB& db, const Settings& settings)
        : server{db,
                 settings.secret,
                 settings.trustedProxies,
                 settings.metricsToken,
                 api::DataRoutes(db)} {}

    Server server;
    std::shared_ptr<store::ChangeHub> changeHub;
    std::shared_ptr<coreconfig::SharedConfig> sharedConfig;
    std::optional<webui::WebRoot> webRoot;
    http::Router router;
    std::unique_ptr<http::RequestLog> requestLog;
    http::Router metricsRouter;
    std::unique_ptr<http::HttpServer> metricsListener;
    std::unique_ptr<http::HttpServer> listener;
};

void startMaintenance(const asio::any_io_executor& ex,
                      store::DB& db,
                      const Settings& settings,
                      BackgroundContext& background) {
    asio::co_spawn(
        ex,
        db.pruneExpiredSessions(kMaintenanceInterval),
        asio::bind_cancellation_slot(background.prune.slot(), logFaultOf("session prune")));
    asio::co_spawn(ex,
                   db.cleanupNotifications(settings.notificationRetention, kMaintenanceInterval),
                   asio::bind_cancellation_slot(background.cleanup.slot(),
                                                logFaultOf("notification cleanup")));
}

void logAuthMode(const Settings& settings) {
    if (settings.authDisabled) {
        std::printf(
            "auth: DISABLED (AUTH_DISABLED=true) -- every request is treated as authenticated\n");
    } else if (!settings.veyraUrl.empty()) {
        std::printf("auth: Veyra at %s\n", settings.veyraUrl.c_str());
    } else {
        std::printf(
            "auth: PENDING (VEYRA_URL not set) -- waiting for Orrindel to push an Veyra URL; "
            "auth calls fail closed until then\n");
    }
}

// The auth service, the core-service configuration, the sync route and the change hub.
void buildServices(const asio::any_io_executor& ex, Application& app, const Settings& settings) {
    Server& server = app.server;
    logAuthMode(settings);
    std::shared_ptr<auth::Service> authService =
        auth::newAuthService(server.db,
                             {.veyraUrl = settings.veyraUrl,
                              .secureCookies = settings.cookieSecure,
                              .disabled = settings.authDisabled,
                              .secret = settings.secret,
                              .trustedProxies = settings.trustedProxies});

    // Seeded from the environment as given: only pushes are validated.
    coreconfig::Info seed;
    seed.VeyraURL = settings.veyraUrl;
    seed.QuorvelURL = settings.quorvelUrl;
    server.coreConfig = std::make_unique<coreconfig::Store>(coreconfig::normalizeInfo(seed));
    server.coreConfig->OnUpdate([authService](const coreconfig::Info& info) {
        if (!info.VeyraURL.empty()) authService->SetVeyraBaseURL(info.VeyraURL);
    });
    // Pushes are kept in the database and followed there, so every process serves the last one.
    app.sharedConfig = std::make_shared<coreconfig::SharedConfig>(
        ex, server.db.pool().shared_from_this(), *server.coreConfig, settings.secret);
    server.quorvel = std::make_unique<coreconfig::QuorvelClient>(
        settings.secret, [store = server.coreConfig.get()] { return store->Get().QuorvelURL; });
    server.auth = authService;
    server.syncRoutes = std::make_unique<sync::SyncRoutes>(server.db, settings.sync);
    server.appVersion = settings.appVersion;

    store::ChangeHub::Options hubOptions;
    hubOptions.maxStreams = settings.streamLimit;
    hubOptions.render = api::eventStreamText;
    app.changeHub =
        std::make_shared<store::ChangeHub>(ex, server.db.pool().shared_from_this(), hubOptions);
    app.changeHub->start();
    server.data.setChangeHub(app.changeHub);
}

// The router inside the middleware chain; says whether plain HTTP is refused.
http::Handler wrapRouter(Application& app, const Settings& settings) {
    const std::vector<http::IpNetwork>& trusted = app.server.trustedProxies;
    std::set<std::string, std::less<>> origins(settings.allowedOrigins.begin(),
                                               settings.allowedOrigins.end());
    http::Handler handler = [&router = app.router](http::Request& req) {
        return router.serve(req);
    };
    handler = http::withCORS(std::move(origins), std::move(handler));
    handler = http::withGzip(std::move(handler));
    handler = http::withSecurityHeaders(std::move(handler));
    if (settings.production) handler = http::withHTTPSRequired(trusted, std::move(handler));
    if (settings.requestLog) app.requestLog = std::make_unique<http::RequestLog>(stdout);
    handler =
        http::withObservability(app.router, trusted, app.requestLog.get(), std::move(handler));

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
    return handler;
}

// Metrics on an address of their own, kept out of what the reverse proxy publishes.
void startMetricsListener(const asio::any_io_executor& ex,
                          asio::io_context& context,
                          Application& app,
                          const Settings& settings) {
    if (settings.metricsPort.empty()) return;
    app.server.registerMetricsRoutes(app.metricsRouter);
    app.metricsListener = std::make_unique<http::HttpServer>(
        std::vector<asio::io_context*>{&context},
        [&router = app.metricsRouter](http::Request& req) { return router.serve(req); },
        http::ServerOptions{});
    if (auto r = app.metricsListener->listen(settings.metricsHost, settings.metricsPort); !r) {
        fatal("server error: metrics listener: " + r.error().message());
    }
    asio::co_spawn(ex, app.metricsListener->serve(), [](const std::exception_ptr&, auto r) {
        if (!r)
            std::fprintf(
                stderr, "[app] metrics listener stopped: %s\n", r.error().message().c_str());
    });
}

// Everything between the open pool and the bound port, in start-up order.
std::unique_ptr<Application> buildApplication(const asio::any_io_executor& ex,
                                              std::vector<asio::io_context*> contexts,
                                              const store::DB& db,
                                              const Settings& settings) {
    auto app = std::make_unique<Application>(db, settings);
    buildServices(ex, *app, settings);

    auto webRoot = webui::WebRoot::open("web");
    if (!webRoot) fatal("embedded web assets missing: " + webRoot.error().message());
    app->webRoot = std::move(*webRoot);
    app->server.registerRoutes(app->router, *app->webRoot);
    http::Handler handler = wrapRouter(*app, settings);
    startMetricsListener(ex, *contexts.front(), *app, settings);

    app->listener = std::make_unique<http::HttpServer>(
        std::move(contexts), std::move(handler), http::ServerOptions{});
    if (auto r = app->listener->listen(settings.port); !r) {
        fatal("server error: " + r.error().message());
    }
    std::printf("Wgkonni server listening on :%s\n", settings.port.c_str());
    std::printf("Database: PostgreSQL (client libpq %s)\n", libpqVersion().c_str());
    if (app->metricsListener) {
        std::printf("Metrics listening on %s:%s\n",
                    settings.metricsHost.c_str(),
                    settings.metricsPort.c_str());
    }
    return app;
}

// Serves until a signal closes the listener, then stops the rest in order.
asio::awaitable<void> serveUntilStopped(Application& app,
                                        StopSignals& signals,
                                        BackgroundContext& background) {
    http::HttpServer& listener = *app.listener;
    signals.closeOnSignal(listener, app.server.shuttingDown);
    if (auto r = co_await listener.serve(); !r) fatal("server error: " + r.error().message());
    if (app.metricsListener) co_await app.metricsListener->shutdown(std::chrono::seconds(1));
    // Streams and long polls would otherwise hold the shutdown for the whole grace period.
    app.changeHub->stop();
    app.sharedConfig->stop();
    const std::size_t cutOff = co_await listener.shutdown(kShutdownGrace);
    app.server.db.close();
    background.cancel();
    const char* name = signalName(signals.received());
    if (cutOff == 0) {
        std::printf("Wgkonni server stopped on %s\n", name);
        co_return;
    }
    std::printf("Wgkonni server stopped on %s; %zu connections cut off after %lld s\n",
                name,
                cutOff,
                static_cast<long long>(kShutdownGrace.count()));
    // Handlers that ignored their cancellation may still hold the objects of the application.
    std::fflush(nullptr);
    std::_Exit(0);
}

asio::awaitable<void> run(std::vector<asio::io_context*> contexts,
                          Settings settings,
                          BackgroundContext& background) {
    const auto ex = co_await asio::this_coro::executor;
    StopSignals signals(ex, settings.notifySocket, settings.shutdownDrain, background);
    auto db = co_await store::connectWithRetry(ex, settings.databaseUrl, settings.startupRetry);
    if (!db && signals.received() != 0) {
        std::printf("Wgkonni server stopped on %s\n", signalName(signals.received()));
        co_return;
    }
    if (!db) fatal("database initialization failed: " + db.error().message());
    signals.startupDone();
    registerProcessMetrics(db->pool().shared_from_this());
    startMaintenance(ex, *db, settings, background);
    const auto app = buildApplication(ex, std::move(contexts), *db, settings);
    // The last pushed configuration, before the first request is served.
    if (auto loaded = co_await app->sharedConfig->load(); !loaded) {
        std::fprintf(stderr, "[coreconfig] read failed: %s\n", loaded.error().message().c_str());
    }
    app->sharedConfig->start();
    co_await serveUntilStopped(*app, signals, background);
}

// --version, --help or a usage error; nullopt when there are no arguments to answer.
std::optional<int> answerArguments(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--version" || arg == "-V")) {
        std::printf("wgkonni-server %s\n", buildVersion());
        return 0;
    }
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fprintf(stderr, "wgkonni-server: unknown argument %s\n%s", argv[1], kUsage);
    return 2;
}

// One single-threaded context per thread: a connection's work never hops between threads.
// Returns once the server has stopped.
void serve(Settings settings) {
    const unsigned threads = settings.threads;
    const http::Contexts owned(threads);
    const std::vector<asio::io_context*>& contexts = owned.all();
    asio::io_context& first = *contexts.front();
    BackgroundContext background;
    asio::co_spawn(first,
                   run(contexts, std::move(settings), background),
                   asio::bind_cancellation_slot(
                       background.startup.slot(), [&contexts](const std::exception_ptr& e) {
                           if (e) fatal("server error: " + base::exceptionMessage(e));
                           // Stopped in order: nothing is left to serve.
                           for (auto* ctx : contexts) ctx->stop();
                       }));

    // The other contexts wait for connections until the main one is done.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        idle.push_back(asio::make_work_guard(*contexts[i]));
        pool.emplace_back([ctx = contexts[i]] { runLoop(*ctx); });
    }
    runLoop(first);
    for (auto* ctx : contexts) ctx->stop();
    for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace wgk::app

int main(int argc, char** argv) try {
    using namespace wgk;
    if (const auto status = app::answerArguments(argc, argv)) return *status;
    // Log lines must reach a pipe as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Sync bodies, replies and statement parameters run to tens of megabytes and live for one
    // request: mapped on their own, they go back to the system when freed instead of staying
    // in a thread's heap (the default threshold grows past them after the first one).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    config::loadDotEnv(".env");
    auto settings = app::readSettings();
    if (!settings) app::fatal(settings.error().message());
    app::serve(std::move(*settings));
    return 0;
} catch (const std::exception& e) {
    // What throws before the threads start (an io_context without descriptors, ...) ends like
    // the other start-up failures rather than in std::terminate.
    wgk::app::fatal(std::string("server error: ") + e.what());
}
