#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/attempt_limiter.hpp"
#include "auth/user.hpp"
#include "authclient/client.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/client_ip.hpp"
#include "http/handler.hpp"
#include "http/rate_limit.hpp"

namespace wgk::auth {

/// The server's own state behind the auth service. Calls run on the request's coroutine.
class ProxyStore {
public:
    virtual ~ProxyStore() = default;
    virtual asio::awaitable<base::Result<bool>> IsSetupClaimed() = 0;
    virtual asio::awaitable<base::Result<bool>> LoginRequired() = 0;
    virtual asio::awaitable<base::Result<void>> SetLoginRequired(bool value) = 0;
    /// True only for the one caller that moved the setup from unclaimed to claimed.
    virtual asio::awaitable<base::Result<bool>> TryClaimSetup() = 0;
    virtual asio::awaitable<base::Result<void>> UnclaimSetup() = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct ServiceOptions {
    bool disabled = false;
    bool requireSecret = false;
    std::string secret;
    std::vector<http::IpNetwork> trustedProxies;
    SteadyClock now;
    std::shared_ptr<const http::SharedCounts> sharedCounts;
};
using ServiceOption = std::function<void(ServiceOptions&)>;

/// No identity client: every request is the placeholder profile.
ServiceOption Disabled();
/// The current user cannot be resolved while `secret` (the SECRET setting) is empty.
ServiceOption RequireSecret(std::string_view secret);
/// Proxies whose "X-Forwarded-For" the service believes when it names the client to Veyra.
ServiceOption withTrustedProxies(std::vector<http::IpNetwork> networks);
/// The clock of the login-required cache and the attempt limiters (tests).
ServiceOption withClock(SteadyClock now);
/// Counters shared by every process on the database for the attempt limiters, in place of
/// this process's memory.
ServiceOption WithSharedCounts(std::shared_ptr<const http::SharedCounts> counts);

/// The auth service: modes, current user, guards and the auth routes. One per process, shared
/// by every request; it must outlive the routes bound to it.
class Service {
public:
    Service(std::shared_ptr<ProxyStore> store,
            std::string cookieName,
            bool secureCookies,
            std::string_view veyraUrl,
            std::string_view projectKey,
            const std::vector<ServiceOption>& options);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Re-points the identity client; ignored in disabled mode and for an empty URL.
    void SetVeyraBaseURL(std::string_view url);
    /// Whether there is an identity client (not disabled mode).
    bool enabled() const { return veyra_ != nullptr; }
    authclient::Client* veyra() const { return veyra_.get(); }

    /// The login-required setting, read from the store at most once per 2 s.
    asio::awaitable<base::Result<bool>> LoginRequired();
    /// Stores the setting and forgets the cached value.
    asio::awaitable<base::Result<void>> SetLoginRequired(bool value);

    /// The user of the request: nullopt for an anonymous one. Asks Veyra about the session
    /// cookie unless login is not required or the service is disabled.
    asio::awaitable<base::Result<std::optional<ProxyUser>>> CurrentUser(http::Request& req);

    /// Attaches the current user (when there is one); 500 when it cannot be resolved.
    http::Handler Optional(http::Handler next);
    /// 401 without an attached user.
    http::Handler Require(http::Handler next);
    /// The same test as Require: Optional attaches the placeholder when login is not required.
    http::Handler RequireIfLoginRequired(http::Handler next);
    /// 403 unless the attached user's role may manage users. Stands behind Require.
    http::Handler RequireUserManager(http::Handler next);

    /// The client address reported to Veyra and used by the per-client login limit.
    std::string clientAddress(const http::Request& req) const;
    bool isTrustedProxy(std::string_view host) const;
    /// A Veyra call context carrying clientAddress.
    authclient::Context withClientIP(const http::Request& req) const;

    std::string sessionToken(const http::Request& req) const;
    void clearSessionCookies(http::Response& res) const;

    // The routes of the account area.
    asio::awaitable<http::Response> Status(http::Request& req);
    asio::awaitable<http::Response> Signup(http::Request& req);
    asio::awaitable<http::Response> Login(http::Request& req);
    asio::awaitable<http::Response> Logout(http::Request& req);
    /// The internal access-mode route, guarded by `secret` in "X-Internal-Auth".
    http::Handler SetLoginRequiredInternal(std::string secret);

    // Profile, managed users and two-factor: every Veyra call carries the caller's session.
    asio::awaitable<http::Response> UpdateMe(http::Request& req);
    asio::awaitable<http::Response> ManagedUsers(http::Request& req);
    asio::awaitable<http::Response> ManagedCreateUser(http::Request& req);
    /// PUT and PATCH alike.
    asio::awaitable<http::Response> ManagedUpdateUser(http::Request& req);
    asio::awaitable<http::Response> ManagedDeleteUser(http::Request& req);
    asio::awaitable<http::Response> TOTPStatus(http::Request& req);
    asio::awaitable<http::Response> TOTPInitiate(http::Request& req);
    asio::awaitable<http::Response> TOTPVerify(http::Request& req);
    asio::awaitable<http::Response> TOTPDisable(http::Request& req);

private:
    Service(std::shared_ptr<ProxyStore> store,
            std::string cookieName,
            bool secureCookies,
            std::string_view veyraUrl,
            std::string_view projectKey,
            ServiceOptions options);

    std::chrono::steady_clock::time_point now() const { return now_(); }
    /// TOTPVerify and TOTPDisable: one counted attempt, then the code goes to Veyra.
    asio::awaitable<http::Response> confirmTotp(http::Request& req, bool enable);
    /// Counts one attempt for `key`: whether it is within the limit, or an error when the
    /// shared counters cannot be reached. `name` is the limiter's on the metrics page.
    asio::awaitable<base::Result<bool>> allowAttempt(AttemptLimiter& limiter,
                                                     std::string_view name,
                                                     std::string_view key,
                                                     std::chrono::steady_clock::time_point now);

    std::shared_ptr<ProxyStore> store_;
    const std::string cookieName_;
    const bool secureCookies_;
    std::unique_ptr<authclient::Client> veyra_;
    std::optional<std::string> configurationError_;
    SteadyClock now_;

    std::mutex loginCacheMu_;
    bool loginCacheValue_ = false;
    bool loginCacheSet_ = false;
    std::chrono::steady_clock::time_point loginCacheExpires_;

    AttemptLimiter loginAccountAttempts_;
    AttemptLimiter loginClientAttempts_;
    AttemptLimiter totpAttempts_;
    const std::vector<http::IpNetwork> trustedProxies_;
    const std::shared_ptr<const http::SharedCounts> sharedCounts_;
    std::atomic<bool> sharedCountsFailing_{false};
    http::KnownBlocked knownBlocked_;
};

/// Builds the service from its options (see Service). `store` may be null: login then counts as
/// required and the setting cannot be saved.
std::unique_ptr<Service> NewWithStore(std::shared_ptr<ProxyStore> store,
                                      std::string cookieName,
                                      bool secureCookies,
                                      std::string_view veyraUrl,
                                      std::string_view projectKey,
                                      const std::vector<ServiceOption>& options = {});

/// The user that Optional attached to the request, or nullopt.
std::optional<ProxyUser> UserFromContext(const http::Request& req);

}  // namespace wgk::auth
