/*
 * Serves the two-factor routes by checking the attached user and passing the work to Veyra with
 * the caller's session token. Enrolment takes two calls: TOTPInitiate fetches a secret, then
 * TOTPVerify confirms it with a code. Verifying and disabling share confirmTotp, which differs
 * only in the Veyra call and the reply. Apart from the attempt counter, nothing about enrolment is
 * kept here.
 */
#include "auth/errors.hpp"
#include "auth/reply.hpp"
#include "auth/service.hpp"
#include "base/text.hpp"
#include "http/rate_limit.hpp"

// Two-factor status, enrolment and switching it off; the secrets live in Veyra.

namespace wgk::auth {

namespace {

struct CodeBody {
    std::string token;
    std::string totpToken;
};

base::Result<void> decodeJson(json::Reader& r, CodeBody& b) {
    return json::decodeObject(r, {{"token", b.token}, {"totpToken", b.totpToken}});
}

// Both keys carry the same flag, so a client may read either one.
http::Response mfaReply(bool enabled) {
    return writeProxyJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("enabled");
        w.boolean(enabled);
        w.key("mfaEnabled");
        w.boolean(enabled);
        w.endObject();
    });
}

}  // namespace

asio::awaitable<http::Response> Service::TOTPStatus(http::Request& req) {
    // Without an identity client this is a normal "off" reply, unlike the other routes here, which
    // answer 409.
    if (!enabled()) co_return mfaReply(false);
    const auto user = UserFromContext(req);
    if (!user) co_return writeProxyError(401, kErrUnauthorized);
    // The guard read the profile from Veyra in this same request, so the flag is current.
    co_return mfaReply(user->MFAEnabled);
}

asio::awaitable<http::Response> Service::TOTPInitiate(http::Request& req) {
    if (auto refused = refuseCrossSite(req)) co_return std::move(*refused);
    if (!enabled()) co_return writeProxyError(409, kErrFeatureRequiresVeyra);
    const auto user = UserFromContext(req);
    if (!user) co_return writeProxyError(401, kErrUnauthorized);
    // Stops before Veyra is asked for a new secret while two-factor is already on.
    if (user->MFAEnabled) {
        co_return writeProxyError(409, "multi-factor authentication is already enabled");
    }
    authclient::Context ctx;
    std::string token = sessionToken(req);
    auto secret = co_await veyra_->TOTPEnable(std::move(ctx), std::move(token));
    if (!secret) co_return writeVeyraError(secret.error(), "could not create authenticator secret");
    co_return writeProxyJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("data");
        w.beginObject();
        w.key("secret");
        w.string(secret->secret);
        w.key("otpauth");
        w.string(secret->otpAuthUrl);
        w.key("otpauthUrl");
        w.string(secret->otpAuthUrl);
        w.key("enabled");
        w.boolean(secret->enabled);
        w.endObject();
        w.endObject();
    });
}

asio::awaitable<http::Response> Service::TOTPVerify(http::Request& req) {
    co_return co_await confirmTotp(req, true);
}

asio::awaitable<http::Response> Service::TOTPDisable(http::Request& req) {
    co_return co_await confirmTotp(req, false);
}

asio::awaitable<http::Response> Service::confirmTotp(http::Request& req, bool enable) {
    if (!enabled()) co_return writeProxyError(409, kErrFeatureRequiresVeyra);
    const auto user = UserFromContext(req);
    if (!user) co_return writeProxyError(401, kErrUnauthorized);
    // Counted before the body is read, so guessing codes costs an attempt however the request
    // ends.
    const auto allowed = co_await allowAttempt(totpAttempts_, "totp", user->text(), now());
    // Two layers: an error means the attempt could not be counted, and the request is refused
    // rather than let through uncounted; false means the limit is used up. The key is the user's
    // ID, so verifying and disabling draw on one budget per user, whatever session or address they
    // come from.
    if (!allowed) co_return writeProxyError(500, kErrVeyraUnavailable);
    if (!*allowed) co_return writeProxyError(429, kErrTooManyAttempts);
    CodeBody body;
    if (auto decoded = co_await decodeProxyJSON(req, body); !decoded) {
        co_return writeProxyError(400, kErrInvalidJsonBody);
    }
    std::string code = std::string(base::trimUnicodeSpace(body.totpToken));
    // "totpToken" wins and "token" is the fallback when the first is blank after trimming: " " and
    // "123456 " give "123456". If both are blank, the empty code still goes to Veyra.
    if (code.empty()) code = std::string(base::trimUnicodeSpace(body.token));

    authclient::Context ctx = withClientIP(req);
    std::string token = sessionToken(req);
    authclient::Result<void> confirmed;
    // Only one branch runs, so the context, token and code are each moved once. They must not be
    // used after this point.
    if (enable) {
        confirmed = co_await veyra_->TOTPVerify(std::move(ctx), std::move(token), std::move(code));
    } else {
        confirmed = co_await veyra_->TOTPDisable(std::move(ctx), std::move(token), std::move(code));
    }
    // A refused code and an unreachable Veyra look the same to the client.
    if (!confirmed) co_return writeProxyError(401, "Invalid authenticator code.");
    // The new state is taken from the requested direction, not read back: success of the call
    // above is what makes it true.
    co_return writeProxyJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("data");
        w.beginObject();
        w.key("mfaEnabled");
        w.boolean(enable);
        w.key("enabled");
        w.boolean(enable);
        if (enable) {
            // The list is empty here; no codes are generated or fetched.
            w.key("backupCodes");
            w.beginArray();
            w.endArray();
        }
        w.endObject();
        w.endObject();
    });
}

}  // namespace wgk::auth
