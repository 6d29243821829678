/*
 * Lets a user who may manage users change their own email, username and password, then replies
 * with the profile as it reads after the change. The user comes from the request attribute, so
 * Service::Optional must have run before this handler. Permission is checked before the body is
 * read, and the input rules run before Veyra is called.
 */
#include "auth/errors.hpp"
#include "auth/input_rules.hpp"
#include "auth/reply.hpp"
#include "auth/service.hpp"

// An administrator editing their own credentials.

namespace wgk::auth {

namespace {

struct CredentialsBody {
    std::string email;
    std::string username;
    std::string password;
};

base::Result<void> decodeJson(json::Reader& r, CredentialsBody& b) {
    return json::decodeObject(
        r, {{"email", b.email}, {"username", b.username}, {"password", b.password}});
}

}  // namespace

asio::awaitable<http::Response> Service::UpdateMe(http::Request& req) {
    if (!enabled()) co_return writeProxyError(409, kErrFeatureRequiresVeyra);
    const auto user = UserFromContext(req);
    if (!user) co_return writeProxyError(401, kErrUnauthorized);
    // Other accounts are edited by an administrator through the managed-user routes.
    if (!CanManageUsers(user->Role)) co_return writeProxyError(403, kErrSelfServiceProfile);

    CredentialsBody body;
    if (auto decoded = co_await decodeProxyJSON(req, body); !decoded) {
        co_return writeProxyError(400, kErrInvalidJsonBody);
    }
    // The email must be sent even when only the password changes, since an empty one fails the
    // rule. An empty username passes.
    auto email = normalizeProxyEmail(body.email);
    if (!email) co_return writeProxyError(400, email.error().message());
    auto username = normalizeProxyUsername(body.username);
    if (!username) co_return writeProxyError(400, username.error().message());
    // An empty password means no change, so the minimum length must not be applied to it.
    if (!body.password.empty()) {
        if (auto valid = validateProxyPassword(body.password); !valid) {
            co_return writeProxyError(400, valid.error().message());
        }
    }

    // Empty members are left out of Veyra's request, so they stay as they are.
    authclient::ManagedUserInput input{
        std::move(*username), std::move(*email), std::move(body.password), std::nullopt};
    authclient::Context ctx;
    std::string token = sessionToken(req);
    auto updated = co_await veyra_->UpdateManagedUser(
        std::move(ctx), std::move(token), user->ID, std::move(input));
    if (!updated) co_return writeVeyraError(updated.error(), "profile could not be updated");

    // The user in the request attribute dates from before the update, so the profile is resolved
    // again. A failure here gives 500 although the update has already been made.
    auto fresh = co_await CurrentUser(req);
    if (!fresh || !*fresh) co_return writeProxyError(500, "profile could not be loaded");
    const ProxyUser& current = **fresh;
    co_return writeProxyJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("user");
        writeJsonValue(w, current);
        w.endObject();
    });
}

}  // namespace wgk::auth
