#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/service.hpp"
#include "http/client_ip.hpp"
#include "http/rate_limit.hpp"
#include "store/db.hpp"

namespace wgk::auth {

/// The server's ProxyStore: the setup claim lives in the database; login is always required
/// and the setting is not stored.
class TessaryAuthStore : public ProxyStore {
public:
    explicit TessaryAuthStore(store::DB db) : db_(std::move(db)) {}

    asio::awaitable<base::Result<bool>> IsSetupClaimed() override;
    asio::awaitable<base::Result<bool>> LoginRequired() override;
    asio::awaitable<base::Result<void>> SetLoginRequired(bool value) override;
    asio::awaitable<base::Result<bool>> TryClaimSetup() override;
    asio::awaitable<base::Result<void>> UnclaimSetup() override;

private:
    store::DB db_;
};

/// What the server's auth service takes from the settings.
struct AuthOptions {
    /// VEYRA_URL; an empty one waits for a pushed address.
    std::string veyraUrl{};
    /// COOKIE_SECURE.
    bool secureCookies = false;
    /// AUTH_DISABLED.
    bool disabled = false;
    /// SECRET; required unless disabled.
    std::string secret{};
    /// TRUSTED_PROXIES: lets the service name the client behind a proxy.
    std::vector<http::IpNetwork> trustedProxies{};
};

/// The counters of the rate and attempt limits in the database, shared by every process on it.
std::shared_ptr<const http::SharedCounts> databaseCounts(const store::DB& db);

/// The auth service of this server: project key "wgkonni", legacy cookie "tessary_session",
/// attempts counted in the database.
std::unique_ptr<Service> newAuthService(store::DB db, const AuthOptions& options);

}  // namespace wgk::auth
