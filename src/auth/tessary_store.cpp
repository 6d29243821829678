/*
 * Backs the auth service with the database: the setup claim and the attempt counters go through
 * the connection pool, while the login setting is a fixed answer. newAuthService ties the parts
 * together by turning the settings into service options and handing over the store. The counters
 * and the store each hold their own copy of the database handle.
 */
#include "auth/tessary_store.hpp"

#include "store/limits.hpp"
#include "store/setup_state.hpp"

namespace wgk::auth {
namespace {

base::Result<http::SharedWindow> sharedWindow(const base::Result<store::LimitWindow>& w) {
    if (!w) return w.error();
    return http::SharedWindow{w->count, w->remaining};
}

// The handle is taken by value so that the coroutine frame keeps it across suspension. The two
// views are not copied that way: their text must outlive the await.
asio::awaitable<base::Result<http::SharedWindow>> countIn(store::DB db,
                                                          std::string_view limiter,
                                                          std::string_view key,
                                                          std::chrono::milliseconds window) {
    co_return sharedWindow(co_await store::countLimit(db.pool(), limiter, key, window));
}

asio::awaitable<base::Result<http::SharedWindow>> readIn(store::DB db,
                                                         std::string_view limiter,
                                                         std::string_view key) {
    co_return sharedWindow(co_await store::readLimit(db.pool(), limiter, key));
}

}  // namespace

std::shared_ptr<const http::SharedCounts> databaseCounts(const store::DB& db) {
    auto counts = std::make_shared<http::SharedCounts>();
    counts->count =
        [db](std::string_view limiter, std::string_view key, std::chrono::milliseconds window) {
            // A plain call, not a coroutine lambda, so the running coroutine does not depend on
            // the captures of this closure.
            return countIn(db, limiter, key, window);
        };
    counts->read = [db](std::string_view limiter, std::string_view key) {
        return readIn(db, limiter, key);
    };
    return counts;
}

asio::awaitable<base::Result<bool>> TessaryAuthStore::IsSetupClaimed() {
    co_return co_await store::IsSetupClaimed(db_.pool());
}

asio::awaitable<base::Result<bool>> TessaryAuthStore::LoginRequired() {
    // Needs no database, so this answer cannot fail.
    co_return true;
}

asio::awaitable<base::Result<void>> TessaryAuthStore::SetLoginRequired(bool) {
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<bool>> TessaryAuthStore::TryClaimSetup() {
    co_return co_await store::TryClaimSetup(db_.pool());
}

asio::awaitable<base::Result<void>> TessaryAuthStore::UnclaimSetup() {
    co_return co_await store::UnclaimSetup(db_.pool());
}

std::unique_ptr<Service> newAuthService(store::DB db, const AuthOptions& options) {
    std::vector<ServiceOption> serviceOptions;
    if (options.disabled) serviceOptions.push_back(Disabled());
    serviceOptions.push_back(RequireSecret(options.secret));
    serviceOptions.push_back(withTrustedProxies(options.trustedProxies));
    // Must come before the move of db below, because the counters copy the handle.
    serviceOptions.push_back(WithSharedCounts(databaseCounts(db)));
    return NewWithStore(std::make_shared<TessaryAuthStore>(std::move(db)),
                        "tessary_session",
                        options.secureCookies,
                        options.veyraUrl,
                        "wgkonni",
                        serviceOptions);
}

}  // namespace wgk::auth
