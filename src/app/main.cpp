#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <libpq-fe.h>
#include <malloc.h>

#include "app/server.hpp"
#include "auth/tessary_store.hpp"
#include "config/dotenv.hpp"
#include "config/env.hpp"
#include "coreconfig/info.hpp"
#include "http/middleware.hpp"
#include "http/server.hpp"

namespace wgk::app {
namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    // Other threads may be running; nothing of the process needs an orderly unwinding.
    std::_Exit(1);
}

constexpr auto kMaintenanceInterval = std::chrono::hours(1);

struct Settings {
    std::string port;
    std::string databaseURL;
    std::string secret;
    std::vector<http::IPNetwork> trustedProxies;
    bool production = false;
};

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
    auto db = co_await store::connectWithRetry(ex, settings.databaseURL);
    if (!db) fatal("database initialization failed: " + db.error().message());

    asio::co_spawn(ex,
                   db->pruneExpiredSessions(kMaintenanceInterval),
                   asio::bind_cancellation_slot(background.prune.slot(), asio::detached));
    asio::co_spawn(ex,
                   db->cleanupNotifications(kMaintenanceInterval),
                   asio::bind_cancellation_slot(background.cleanup.slot(), asio::detached));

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
    auto quorvel = std::make_unique<coreconfig::QuorvelClient>(
        settings.secret, [store = coreConfig.get()] { return store->Get().QuorvelURL; });

    Server server{*db, settings.secret, settings.trustedProxies, api::DataRoutes(*db)};
    server.coreConfig = std::move(coreConfig);
    server.auth = authService;
    server.quorvel = std::move(quorvel);
    server.syncRoutes = std::make_unique<sync::SyncRoutes>(*db);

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

    http::HttpServer listener(std::move(contexts), std::move(app), http::ServerOptions{});
    if (auto r = listener.listen(settings.port); !r) fatal("server error: " + r.error().message());
    std::printf("Wgkonni server listening on :%s\n", settings.port.c_str());
    std::printf("Database: PostgreSQL (client libpq %s)\n", libpqVersion().c_str());

    if (auto r = co_await listener.serve(); !r) fatal("server error: " + r.error().message());
    server.db.close();
    background.cancel();
}

}  // namespace
}  // namespace wgk::app

int main() try {
    using namespace wgk;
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
    if (settings.production && settings.trustedProxies.empty()) {
        app::fatal(
            "PRODUCTION=true requires TRUSTED_PROXIES: HTTPS must be terminated by a reverse "
            "proxy listed there");
    }

    // One single-threaded context per core: a connection's work never hops between threads.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> owned;
    std::vector<asio::io_context*> contexts;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(owned.emplace_back(std::make_unique<asio::io_context>(1)).get());
    }
    asio::io_context& first = *contexts.front();
    app::BackgroundContext background;
    asio::co_spawn(
        first,
        app::run(contexts, std::move(settings), background),
        asio::bind_cancellation_slot(background.startup.slot(), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                app::fatal(std::string("server error: ") + ex.what());
            }
        }));

    // The other contexts wait for connections until the main one is done.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        idle.push_back(asio::make_work_guard(*contexts[i]));
        pool.emplace_back([ctx = contexts[i]] { ctx->run(); });
    }
    first.run();
    for (auto* ctx : contexts) ctx->stop();
    for (auto& t : pool) t.join();
    return 0;
} catch (const std::exception& e) {
    // What throws before the threads start (an io_context without descriptors, ...) ends like
    // the other start-up failures rather than in std::terminate.
    wgk::app::fatal(std::string("server error: ") + e.what());
}
