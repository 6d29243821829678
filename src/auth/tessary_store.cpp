#include "auth/tessary_store.hpp"

#include "store/setup_state.hpp"

namespace wgk::auth {

asio::awaitable<base::Result<bool>> TessaryAuthStore::IsSetupClaimed() {
    co_return co_await store::IsSetupClaimed(db_.pool());
}

asio::awaitable<base::Result<bool>> TessaryAuthStore::LoginRequired() {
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
    serviceOptions.push_back(WithTrustedProxies(options.trustedProxies));
    return NewWithStore(std::make_shared<TessaryAuthStore>(std::move(db)),
                        "tessary_session",
                        options.secureCookies,
                        options.veyraURL,
                        "wgkonni",
                        serviceOptions);
}

}  // namespace wgk::auth
