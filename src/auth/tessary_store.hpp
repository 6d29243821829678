#pragma once

#include <memory>
#include <string_view>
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

/// The counters of the rate and attempt limits in the database, shared by every process on it.
std::shared_ptr<const http::SharedCounts> databaseCounts(const store::DB& db);

/// The auth service of this server: project key "wgkonni", legacy cookie "tessary_session",
/// SECRET required unless disabled, attempts counted in the database. `trustedProxies` lets it name
/// the client behind a proxy.
std::unique_ptr<Service> newAuthService(store::DB db,
                                        std::string_view veyraURL,
                                        bool secureCookies,
                                        bool disabled,
                                        std::vector<http::IPNetwork> trustedProxies = {});

}  // namespace wgk::auth
