/*
 * Sets up the auth service and works out who is behind each request. Optional calls CurrentUser
 * and stores the user as a request attribute; Require and RequireUserManager read only that
 * attribute, so Optional must wrap them from the outside. CurrentUser depends on the
 * login-required setting, which is cached for a short time under a mutex. Attempt limiting is
 * shared by count name and key, or local to this object when no shared counts are set.
 */
#include "auth/service.hpp"

#include "auth/errors.hpp"
#include "auth/reply.hpp"
#include "auth/session.hpp"
#include "base/text.hpp"

namespace wgk::auth {

namespace {

// How long a change to the setting made elsewhere, in the same store, can go unnoticed here.
constexpr auto kLoginCacheTTL = std::chrono::seconds(2);
constexpr auto kAttemptWindow = std::chrono::seconds(900);
// Optional writes under this key and UserFromContext reads it, so both must use the same one.
constexpr std::string_view kUserAttribute = "auth.user";

}  // namespace

ServiceOption Disabled() {
    return [](ServiceOptions& o) { o.disabled = true; };
}

ServiceOption RequireSecret(std::string_view secret) {
    // The secret is copied into the closure, because the option may run after the caller's view
    // has ended.
    return [secret = std::string(secret)](ServiceOptions& o) {
        o.requireSecret = true;
        o.secret = secret;
    };
}

ServiceOption withTrustedProxies(std::vector<http::IpNetwork> networks) {
    // The captured list is const inside the lambda and so is copied out, which lets one option be
    // applied more than once.
    return [networks = std::move(networks)](ServiceOptions& o) { o.trustedProxies = networks; };
}

ServiceOption withClock(SteadyClock now) {
    return [now = std::move(now)](ServiceOptions& o) { o.now = now; };
}

ServiceOption WithSharedCounts(std::shared_ptr<const http::SharedCounts> counts) {
    return [counts = std::move(counts)](ServiceOptions& o) { o.sharedCounts = counts; };
}

namespace {

ServiceOptions applyOptions(const std::vector<ServiceOption>& options) {
    ServiceOptions o;
    // Options run in the order given, so a later one overrides an earlier one that sets the same
    // field.
    for (const auto& apply : options) apply(o);
    // Filled in after the options, so now_ can be called even if no clock, or an empty one, was
    // passed.
    if (!o.now) o.now = [] { return std::chrono::steady_clock::now(); };
    return o;
}

}  // namespace

std::unique_ptr<Service> NewWithStore(std::shared_ptr<ProxyStore> store,
                                      std::string cookieName,
                                      bool secureCookies,
                                      std::string_view veyraUrl,
                                      std::string_view projectKey,
                                      const std::vector<ServiceOption>& options) {
    return std::make_unique<Service>(
        std::move(store), std::move(cookieName), secureCookies, veyraUrl, projectKey, options);
}

// Folds the options into one ServiceOptions first, so that the other constructor can move its
// members out while initialising.
Service::Service(std::shared_ptr<ProxyStore> store,
                 std::string cookieName,
                 bool secureCookies,
                 std::string_view veyraUrl,
                 std::string_view projectKey,
                 const std::vector<ServiceOption>& options)
    : Service(std::move(store),
              std::move(cookieName),
              secureCookies,
              veyraUrl,
              projectKey,
              applyOptions(options)) {}

Service::Service(std::shared_ptr<ProxyStore> store,
                 std::string cookieName,
                 bool secureCookies,
                 std::string_view veyraUrl,
                 std::string_view projectKey,
                 ServiceOptions o)
    : store_(std::move(store)),
      cookieName_(std::move(cookieName)),
      secureCookies_(secureCookies),
      now_(std::move(o.now)),
      loginAccountAttempts_(10, kAttemptWindow),
      loginClientAttempts_(200, kAttemptWindow),
      totpAttempts_(5, kAttemptWindow),
      trustedProxies_(std::move(o.trustedProxies)),
      sharedCounts_(std::move(o.sharedCounts)) {
    // When disabled, veyra_ stays null, and CurrentUser takes that as the sign to hand out the
    // admin profile.
    if (!o.disabled) {
        veyra_ = authclient::Client::New(base::trimUnicodeSpace(veyraUrl),
                                         {authclient::WithProjectKey(projectKey)});
    }
    // A blank secret does not stop construction. It is recorded, and every later CurrentUser call
    // fails with it.
    if (o.requireSecret && !o.disabled && base::trimUnicodeSpace(o.secret).empty()) {
        configurationError_ = std::string(kErrSecretNotSet);
    }
}

void Service::SetVeyraBaseURL(std::string_view url) {
    // Does nothing when the service is disabled; an empty URL keeps the current one.
    if (veyra_ && !url.empty()) veyra_->SetBaseURL(url);
}

// Gives true when the attempt may go on, false when the limit is passed, and an error when the
// shared count could not be made. That last case is left to the caller to decide.
asio::awaitable<base::Result<bool>> Service::allowAttempt(
    AttemptLimiter& limiter,
    std::string_view name,
    std::string_view key,
    std::chrono::steady_clock::time_point now) {
    bool allowed = false;
    if (sharedCounts_) {
        // A refused key stays refused until its window ends, however often it is tried.
        if (knownBlocked_.remaining(name, key)) {
            // Counted here as well, since this early return skips the count at the end.
            http::countRateLimited(name);
            co_return false;
        }
        const auto counted = co_await sharedCounts_->count(
            name, key, std::chrono::duration_cast<std::chrono::milliseconds>(limiter.window()));
        // Comes before the error return, so that failed counts are noted too.
        http::noteSharedCount(counted, sharedCountsFailing_);
        if (!counted) co_return counted.error();
        // The count includes this attempt: with a limit of 5 the fifth passes and the sixth is
        // refused.
        allowed = counted->count <= limiter.limit();
        // Remembered for the rest of the window, so further tries with this key are refused above
        // without asking the shared counts.
        if (!allowed) knownBlocked_.add(name, key, counted->remaining);
    } else {
        // Needs no name, because each limiter is its own object; the shared counts use the name to
        // keep limiters apart.
        allowed = limiter.allow(key, now);
    }
    if (!allowed) http::countRateLimited(name);
    co_return allowed;
}

asio::awaitable<base::Result<bool>> Service::LoginRequired() {
    // Without a store the answer is the strict one: login is required.
    if (!store_) co_return true;
    {
        // The inner block releases the mutex before the co_await below. Held across it, the lock
        // would block other readers for the whole store call and might be released on a different
        // thread.
        std::lock_guard lock(loginCacheMu_);
        if (loginCacheSet_ && now() < loginCacheExpires_) co_return loginCacheValue_;
    }
    auto fresh = co_await store_->LoginRequired();
    // An error is not cached, so the next call asks the store again.
    if (!fresh) co_return fresh.error();
    std::lock_guard lock(loginCacheMu_);
    // The clock is read again because the store call took time; the two seconds start from here.
    const auto t = now();
    // A concurrent reader may have filled the cache meanwhile; its answer stands.
    if (loginCacheSet_ && t < loginCacheExpires_) co_return loginCacheValue_;
    loginCacheValue_ = *fresh;
    loginCacheSet_ = true;
    loginCacheExpires_ = t + kLoginCacheTTL;
    co_return *fresh;
}

asio::awaitable<base::Result<void>> Service::SetLoginRequired(bool value) {
    if (!store_) co_return base::makeError(std::string(kErrNoLoginRequiredStore));
    auto stored = co_await store_->SetLoginRequired(value);
    // A failed save returns before the cache is touched, so the cached value stays in use.
    if (!stored) co_return stored.error();
    std::lock_guard lock(loginCacheMu_);
    loginCacheSet_ = false;
    co_return base::Result<void>{};
}

// Has three outcomes: an error when the user cannot be determined, an empty optional when nobody
// is signed in, and otherwise the user.
asio::awaitable<base::Result<std::optional<ProxyUser>>> Service::CurrentUser(http::Request& req) {
    if (configurationError_) co_return base::makeError(*configurationError_);
    if (veyra_) {
        auto required = co_await LoginRequired();
        if (!required) co_return required.error();
        if (*required) {
            std::string token = sessionToken(req);
            // Without a token nobody is signed in, and Veyra need not be asked.
            if (token.empty()) co_return std::optional<ProxyUser>{};
            authclient::Context ctx;
            auto me = co_await veyra_->Me(std::move(ctx), std::move(token));
            if (!me) {
                const auto api = authclient::asApiError(me.error());
                // A 401 means that the session is not accepted, which counts as signed out. Any
                // other failure must stay an error, or an outage would look like a logout.
                if (api && api->statusCode == 401) co_return std::optional<ProxyUser>{};
                co_return me.error().error;
            }
            co_return std::optional<ProxyUser>(toUser(*me));
        }
    }
    // Reached when Veyra is disabled or login is not required; every request then acts as the
    // admin profile.
    co_return std::optional<ProxyUser>(adminProfile());
}

std::optional<ProxyUser> UserFromContext(const http::Request& req) {
    const std::any* slot = req.attribute(kUserAttribute);
    if (!slot) return std::nullopt;
    // The pointer form of any_cast gives null for a value of another type, where the reference
    // form would throw.
    const auto* user = std::any_cast<ProxyUser>(slot);
    return user ? std::optional<ProxyUser>(*user) : std::nullopt;
}

http::Handler Service::Optional(http::Handler next) {
    // The handler keeps a bare this, so the Service must outlive every handler made here.
    return [this, next = std::move(next)](http::Request& req) -> asio::awaitable<http::Response> {
        auto user = co_await CurrentUser(req);
        if (!user) co_return writeProxyError(500, kErrVeyraUnavailable);
        // A signed-out request goes on without the attribute; refusing it is left to the inner
        // guards.
        if (*user) req.setAttribute(kUserAttribute, std::move(**user));
        co_return co_await next(req);
    };
}

http::Handler Service::Require(http::Handler next) {
    return [next = std::move(next)](http::Request& req) -> asio::awaitable<http::Response> {
        if (!UserFromContext(req)) co_return writeProxyError(401, kErrUnauthorized);
        co_return co_await next(req);
    };
}

http::Handler Service::RequireIfLoginRequired(http::Handler next) {
    // No check of the setting is needed: when login is not required, Optional has already stored
    // the admin profile and Require lets the request pass.
    return Require(std::move(next));
}

http::Handler Service::RequireUserManager(http::Handler next) {
    return [next = std::move(next)](http::Request& req) -> asio::awaitable<http::Response> {
        const auto user = UserFromContext(req);
        // A missing user gets 403 here too, not the 401 that Require gives.
        if (!user || !CanManageUsers(user->Role)) co_return writeProxyError(403, kErrForbidden);
        co_return co_await next(req);
    };
}

std::string Service::clientAddress(const http::Request& req) const {
    return clientAddressFor(req, trustedProxies_);
}

bool Service::isTrustedProxy(std::string_view host) const {
    // Text that is not an address is refused before any network is compared. With no networks
    // configured, no host is trusted.
    if (!http::canonicalAddress(host)) return false;
    for (const auto& net : trustedProxies_) {
        if (net.contains(host)) return true;
    }
    return false;
}

authclient::Context Service::withClientIP(const http::Request& req) const {
    return authclient::WithClientIP(authclient::Context{}, clientAddress(req));
}

std::string Service::sessionToken(const http::Request& req) const {
    return SessionToken(req);
}

void Service::clearSessionCookies(http::Response& res) const {
    ClearSessionCookies(res.headers, cookieName_, secureCookies_);
}

}  // namespace wgk::auth
