/*
 * Answers the account requests of a client and lets an internal caller switch the login
 * requirement. Handlers check their input here first, then call the identity service through
 * veyra_, and copy the cookies it returns into the reply. Signup also takes a claim in store_,
 * which it has to give back when a later step fails, or setup would stay closed without an
 * account. With authentication disabled, Status, Signup and Login answer with the placeholder
 * administrator instead of calling out.
 */
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "auth/errors.hpp"
#include "auth/input_rules.hpp"
#include "auth/reply.hpp"
#include "auth/service.hpp"
#include "base/text.hpp"
#include "http/rate_limit.hpp"

// Status, setup, login, logout and the internal access-mode route.

namespace wgk::auth {

namespace {

constexpr std::string_view kStatusUnavailable = "authentication status unavailable";
constexpr std::string_view kInternalError = "internal error";
// Shared by the two ways Signup finds setup done: the claim is already taken, or the identity
// service says that no setup is needed.
constexpr std::string_view kSetupCompleted = "Setup has already been completed.";

struct SetupBody {
    std::string email;
    std::string username;
    std::string password;
};

// Binds JSON names to the fields they fill. A member not listed here does not make decoding fail.
base::Result<void> decodeJson(json::Reader& r, SetupBody& b) {
    return json::decodeObject(
        r, {{"email", b.email}, {"username", b.username}, {"password", b.password}});
}

// The identifier wins; email is read only when the identifier is blank after trimming.
struct LoginBody {
    std::string identifier;
    std::string email;
    std::string password;
    std::string totpToken;
};

base::Result<void> decodeJson(json::Reader& r, LoginBody& b) {
    return json::decodeObject(r,
                              {{"identifier", b.identifier},
                               {"email", b.email},
                               {"password", b.password},
                               {"totpToken", b.totpToken}});
}

// The optional keeps a missing value apart from false, so that an empty object cannot switch the
// login requirement off.
struct AccessBody {
    std::optional<bool> loginRequired;
};

base::Result<void> decodeJson(json::Reader& r, AccessBody& b) {
    return json::decodeObject(r, {{"loginRequired", b.loginRequired}});
}

// "authenticated" is derived from the user, so it cannot disagree with the "user" member, which is
// null for an anonymous caller.
http::Response statusReply(bool setupRequired,
                           bool authRequired,
                           const std::optional<ProxyUser>& user) {
    return writeProxyJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("setupRequired");
        w.boolean(setupRequired);
        w.key("authenticated");
        w.boolean(user.has_value());
        w.key("authRequired");
        w.boolean(authRequired);
        w.key("user");
        if (user) {
            writeJsonValue(w, *user);
        } else {
            w.null();
        }
        w.endObject();
    });
}

http::Response userReply(unsigned status, const ProxyUser& user) {
    return writeProxyJSON(status, [&](json::Writer& w) {
        w.beginObject();
        w.key("user");
        writeJsonValue(w, user);
        w.endObject();
    });
}

http::Response okReply() {
    return writeProxyJSON(200, [](json::Writer& w) {
        w.beginObject();
        w.key("ok");
        w.boolean(true);
        w.endObject();
    });
}

// Digests of equal length, so neither the contents nor the length of the secret leak through
// the time the comparison takes.
bool secretMatches(std::string_view given, std::string_view secret) {
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), b);
    // CRYPTO_memcmp returns 0 for equal buffers and gives no ordering otherwise. Here sizeof a is
    // the full digest length, because a is an array and not a pointer.
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace

// The checks run from cheapest to dearest, and each early return spares the calls after it. A
// broken configuration is reported even before the disabled mode.
asio::awaitable<http::Response> Service::Status(http::Request& req) {
    if (configurationError_) co_return writeProxyError(500, *configurationError_);
    if (!enabled()) co_return statusReply(false, false, adminProfile());
    auto required = co_await LoginRequired();
    if (!required) co_return writeProxyError(500, kStatusUnavailable);
    if (!*required) co_return statusReply(false, false, adminProfile());

    // Without a store this stays false, and the identity service alone decides whether setup is
    // due.
    bool claimed = false;
    if (store_) {
        auto read = co_await store_->IsSetupClaimed();
        if (!read) co_return writeProxyError(500, kStatusUnavailable);
        claimed = *read;
    }
    bool setupRequired = false;
    // Signup takes the claim before it registers the account, so setup already reads as not
    // required while a signup is under way.
    if (!claimed) {
        authclient::Context ctx;
        auto setup = co_await veyra_->SetupStatus(std::move(ctx));
        if (!setup) co_return writeProxyError(500, kErrVeyraUnavailable);
        setupRequired = *setup;
    }
    // Two layers: a failed result means the user could not be determined, while a success holding
    // an empty optional means an anonymous caller.
    auto user = co_await CurrentUser(req);
    if (!user) co_return writeProxyError(500, kErrVeyraUnavailable);
    co_return statusReply(setupRequired, true, *user);
}

// The input is checked in full before the claim is taken, so a bad request cannot block setup for
// others. From the claim onwards, each failure path calls UnclaimSetup before it answers.
asio::awaitable<http::Response> Service::Signup(http::Request& req) {
    if (!enabled()) co_return userReply(201, adminProfile());
    auto required = co_await LoginRequired();
    if (!required) co_return writeProxyError(500, kStatusUnavailable);
    if (!*required) co_return writeProxyError(409, kErrSetupRequiresLogin);

    SetupBody body;
    if (auto decoded = co_await decodeProxyJSON(req, body); !decoded) {
        co_return writeProxyError(400, kErrInvalidJsonBody);
    }
    auto email = normalizeProxyEmail(body.email);
    if (!email) co_return writeProxyError(400, email.error().message());
    std::string username = std::string(base::trimUnicodeSpace(body.username));
    // This check is needed here, because normalizeProxyUsername accepts a blank name and returns
    // it empty.
    if (username.empty()) co_return writeProxyError(400, "a username is required");
    auto normalized = normalizeProxyUsername(username);
    if (!normalized) co_return writeProxyError(400, normalized.error().message());
    if (auto valid = validateProxyPassword(body.password); !valid) {
        co_return writeProxyError(400, valid.error().message());
    }

    if (!store_) co_return writeProxyError(500, kInternalError);
    // The handler is suspended during its calls, so two signups can overlap. The claim lets one of
    // them go on, and the other gets a 409.
    auto won = co_await store_->TryClaimSetup();
    if (!won) co_return writeProxyError(500, kInternalError);
    if (!*won) co_return writeProxyError(409, kSetupCompleted);

    authclient::Context statusCtx;
    // The claim settles only which signup goes first; whether an account is still needed is for
    // the identity service to say.
    auto setup = co_await veyra_->SetupStatus(std::move(statusCtx));
    // An outage and a finished setup both release the claim. If the release itself fails, that is
    // reported instead, since the claim may still be held.
    if (!setup || !*setup) {
        auto released = co_await store_->UnclaimSetup();
        if (!released) co_return writeProxyError(500, kInternalError);
        if (!setup) co_return writeProxyError(500, kErrVeyraUnavailable);
        co_return writeProxyError(409, kSetupCompleted);
    }

    authclient::Context ctx = withClientIP(req);
    std::string password = std::move(body.password);
    auto registered = co_await veyra_->Register(
        std::move(ctx), std::move(*normalized), std::move(*email), std::move(password));
    if (!registered) {
        // A claim kept after a refused registration would turn every later signup away. After a
        // success it stays, which closes setup.
        auto released = co_await store_->UnclaimSetup();
        if (!released) co_return writeProxyError(500, kInternalError);
        co_return writeVeyraError(registered.error(), "could not create account");
    }
    http::Response res = userReply(201, toUser(registered->user));
    authclient::ForwardCookies(res.headers, registered->cookies);
    co_return res;
}

asio::awaitable<http::Response> Service::Login(http::Request& req) {
    if (!enabled()) co_return userReply(200, adminProfile());
    LoginBody body;
    if (auto decoded = co_await decodeProxyJSON(req, body); !decoded) {
        co_return writeProxyError(400, kErrInvalidJsonBody);
    }
    std::string identifier = std::string(base::trimUnicodeSpace(body.identifier));
    // The older field name serves as a fallback, and if both are blank the reply is the same 401
    // as for wrong credentials.
    if (identifier.empty()) identifier = std::string(base::trimUnicodeSpace(body.email));
    if (identifier.empty()) co_return writeProxyError(401, kErrInvalidLogin);

    // Attempts that cannot be counted are refused: guessing must not get easier meanwhile.
    const auto t = now();
    // The lower-cased key makes "Bob" and "bob" share one count, while the identifier itself is
    // sent on as typed. Both counters use the same time t. The account is counted first, so an
    // attempt refused here does not use up the client's allowance.
    const auto account = co_await allowAttempt(
        loginAccountAttempts_, "login_account", http::lowerUnicode(identifier), t);
    if (!account) co_return writeProxyError(500, kErrVeyraUnavailable);
    if (!*account) co_return writeProxyError(429, kErrTooManyAttempts);
    const auto client =
        co_await allowAttempt(loginClientAttempts_, "login_client", clientAddress(req), t);
    if (!client) co_return writeProxyError(500, kErrVeyraUnavailable);
    if (!*client) co_return writeProxyError(429, kErrTooManyAttempts);

    authclient::Context ctx = withClientIP(req);
    std::string password = std::move(body.password);
    std::string totp = std::move(body.totpToken);
    auto session = co_await veyra_->Login(
        std::move(ctx), std::move(identifier), std::move(password), std::move(totp));
    if (!session) {
        // Empty when the service gave no proper answer, which is an outage and not a refused
        // login.
        const auto api = authclient::asApiError(session.error());
        if (!api) co_return writeProxyError(500, kErrVeyraUnavailable);
        // Has to come before the general 401 test, or a missing second factor would be reported as
        // wrong credentials and the client would not know to ask for the code.
        if (api->totpRequired) {
            co_return writeProxyJSON(401, [](json::Writer& w) {
                w.beginObject();
                w.key("error");
                w.string("Two-factor authentication code required.");
                w.key("mfaRequired");
                w.boolean(true);
                w.endObject();
            });
        }
        if (api->statusCode == 401) co_return writeProxyError(401, kErrInvalidLogin);
        co_return writeVeyraError(session.error(), "could not authenticate");
    }
    http::Response res = userReply(200, toUser(session->user));
    authclient::ForwardCookies(res.headers, session->cookies);
    co_return res;
}

asio::awaitable<http::Response> Service::Logout(http::Request& req) {
    // Logout reads no body and so misses the cross-site check that decodeProxyJSON makes for the
    // other handlers; it makes that check itself.
    if (auto refused = refuseCrossSite(req)) co_return std::move(*refused);
    if (!enabled()) co_return okReply();
    http::Response res = okReply();
    std::string token = sessionToken(req);
    if (!token.empty()) {
        authclient::Context ctx;
        auto cookies = co_await veyra_->Logout(std::move(ctx), std::move(token));
        if (cookies) {
            authclient::ForwardCookies(res.headers, *cookies);
        } else if (!authclient::asApiError(cookies.error())) {
            // Veyra's own refusal still ends the session here; an outage does not.
            co_return writeProxyError(500, kInternalError);
        }
    }
    // Reached without a token, after a successful logout and after a refusal, so the browser drops
    // its cookies in each of these cases.
    clearSessionCookies(res);
    co_return res;
}

// The handler keeps its own trimmed copy of the secret but only a pointer to the Service, which
// must outlive it. The coroutine reads both from the handler object, so that object must live
// until the reply is done.
http::Handler Service::SetLoginRequiredInternal(std::string secret) {
    return [this, secret = std::string(base::trimUnicodeSpace(secret))](
               http::Request& req) -> asio::awaitable<http::Response> {
        // A blank configured secret closes the route. Without the first test, it would match an
        // empty header.
        if (secret.empty() || !secretMatches(req.header("X-Internal-Auth"), secret)) {
            co_return writeProxyError(401, "internal service authentication required");
        }
        AccessBody body;
        auto decoded = co_await decodeProxyJSON(req, body);
        if (!decoded || !body.loginRequired) {
            co_return writeProxyError(400, "loginRequired must be a boolean");
        }
        const bool value = *body.loginRequired;
        // The reply repeats the value only after it has been saved, so a 200 means the store
        // accepted it.
        auto saved = co_await SetLoginRequired(value);
        if (!saved) co_return writeProxyError(500, "access setting could not be saved");
        co_return writeProxyJSON(200, [value](json::Writer& w) {
            w.beginObject();
            w.key("loginRequired");
            w.boolean(value);
            w.endObject();
        });
    };
}

}  // namespace wgk::auth
