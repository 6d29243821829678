/*
 * Answers the list, create, update and delete routes for accounts by passing each request to Veyra
 * with the caller's session token and writing the result as JSON. Input is checked first, then
 * Veyra is called, and a failed call becomes a reply through writeVeyraError. With Veyra disabled,
 * listing gives an empty array and the other routes answer 409. The account object and its
 * timestamp have one writer each, so the list, create and update replies have the same shape.
 */
#include "auth/managed_users.hpp"

#include <charconv>
#include <cstdio>

#include "auth/errors.hpp"
#include "auth/reply.hpp"
#include "auth/service.hpp"
#include "auth/user.hpp"
#include "base/text.hpp"

// The user-management routes: thin fronts for Veyra, called with the manager's own session.

namespace wgk::auth {

namespace {

constexpr std::string_view kInvalidUserId = "invalid user id";

struct CreateBody {
    std::string email;
    std::string username;
    std::string password;
    std::string role;
};

base::Result<void> decodeJson(json::Reader& r, CreateBody& b) {
    return json::decodeObject(
        r,
        {{"email", b.email}, {"username", b.username}, {"password", b.password}, {"role", b.role}});
}

struct UpdateBody {
    std::string email;
    std::string username;
    std::string password;
    // Absent and null both leave the role as it is; "" is sent as it came.
    std::optional<std::string> role;
};

base::Result<void> decodeJson(json::Reader& r, UpdateBody& b) {
    return json::decodeObject(
        r,
        {{"email", b.email}, {"username", b.username}, {"password", b.password}, {"role", b.role}});
}

// Copies the path value, so the result does not depend on the request's storage.
std::string idURLParam(const http::Request& req) {
    return std::string(req.pathValue("id"));
}

}  // namespace

std::string formatRFC3339(const authclient::DateTime& t) {
    // An unset time still gives a well-formed string, so "createdAt" needs no null case.
    if (t.empty()) return "0001-01-01T00:00:00Z";
    char buf[64];
    int n = std::snprintf(buf,
                          sizeof buf,
                          "%04d-%02d-%02dT%02d:%02d:%02d",
                          t.year,
                          t.month,
                          t.day,
                          t.hour,
                          t.minute,
                          t.second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.nanosecond != 0) {
        // Nine padded digits keep the leading zeros: 120000000 prints as ".120000000" and is cut
        // to ".12", while 1 stays ".000000001". The test for zero above guarantees a digit at
        // which the cutting stops before it reaches the dot.
        std::snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
        std::string fraction(buf);
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    if (t.offsetMinutes == 0) {
        out += 'Z';
    } else {
        // The sign is split off first because division and remainder of a negative number would
        // both be negative. An offset of -330 gives '-', 330 / 60 = 5 and 330 % 60 = 30, hence
        // "-05:30".
        const int abs = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
        n = std::snprintf(
            buf, sizeof buf, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', abs / 60, abs % 60);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void managedUserPayload(json::Writer& w, const authclient::ManagedUser& user) {
    w.beginObject();
    w.key("id");
    w.integer(user.id);
    w.key("username");
    w.string(user.username);
    w.key("email");
    w.string(user.email);
    w.key("role");
    w.string(NormalizeRole(user.role));
    w.key("createdAt");
    w.string(formatRFC3339(user.createdAt));
    w.endObject();
}

std::optional<std::int64_t> parseUserId(std::string_view text) {
    // from_chars takes "-" but not "+"; a "+" may only stand before a digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without the digit test "+-1" would be cut to "-1", which from_chars accepts.
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars stops at the first character it cannot use, so "12a" parses as 12 and is refused
    // only because end is short of the text's end. A number past the 64-bit range is reported
    // through ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

asio::awaitable<http::Response> Service::ManagedUsers(http::Request& req) {
    // Listing stays a success without Veyra, so a client gets an empty list and not an error.
    if (!enabled()) {
        co_return writeProxyJSON(200, [](json::Writer& w) {
            w.beginArray();
            w.endArray();
        });
    }
    authclient::Context ctx;
    std::string token = sessionToken(req);
    auto users = co_await veyra_->ListManagedUsers(std::move(ctx), std::move(token));
    if (!users) co_return writeVeyraError(users.error(), "users unavailable");
    // Capturing by reference works because writeProxyJSON runs the lambda before it returns, while
    // users is still alive.
    co_return writeProxyJSON(200, [&](json::Writer& w) {
        w.beginArray();
        for (const auto& u : *users) managedUserPayload(w, u);
        w.endArray();
    });
}

asio::awaitable<http::Response> Service::ManagedCreateUser(http::Request& req) {
    if (!enabled()) co_return writeProxyError(409, kErrFeatureRequiresVeyra);
    CreateBody body;
    // A cross-site request, a wrong media type, an oversized body and bad JSON all end in this one
    // 400 reply.
    if (auto decoded = co_await decodeProxyJSON(req, body); !decoded) {
        co_return writeProxyError(400, kErrInvalidJsonBody);
    }
    // The values go in by position, username before email, although CreateBody starts with email.
    // Both are strings, so a swap would still compile.
    authclient::ManagedUserInput input{
        std::move(body.username), std::move(body.email), std::move(body.password), std::nullopt};
    // A role of only spaces counts as not given and stays nullopt; " admin " is sent as "admin".
    if (std::string role = std::string(base::trimUnicodeSpace(body.role)); !role.empty())
        input.role = role;

    authclient::Context ctx;
    std::string token = sessionToken(req);
    auto created =
        co_await veyra_->CreateManagedUser(std::move(ctx), std::move(token), std::move(input));
    if (!created) co_return writeVeyraError(created.error(), "user could not be created");
    co_return writeProxyJSON(201, [&](json::Writer& w) { managedUserPayload(w, *created); });
}

asio::awaitable<http::Response> Service::ManagedUpdateUser(http::Request& req) {
    // The id is checked before enabled(), so a malformed id gets 400 even when Veyra is disabled.
    const auto id = parseUserId(idURLParam(req));
    if (!id) co_return writeProxyError(400, kInvalidUserId);
    if (!enabled()) co_return writeProxyError(409, kErrFeatureRequiresVeyra);
    UpdateBody body;
    if (auto decoded = co_await decodeProxyJSON(req, body); !decoded) {
        co_return writeProxyError(400, kErrInvalidJsonBody);
    }
    authclient::ManagedUserInput input{
        std::move(body.username), std::move(body.email), std::move(body.password), body.role};

    authclient::Context ctx;
    std::string token = sessionToken(req);
    // Both Veyra calls consume their token, so the update gets a copy and the listing below takes
    // the original.
    std::string updateToken = token;
    auto updated = co_await veyra_->UpdateManagedUser(
        std::move(ctx), std::move(updateToken), *id, std::move(input));
    if (!updated) co_return writeVeyraError(updated.error(), "user could not be updated");

    // The reply is built from a fresh listing, not from the update's own result. The update has
    // already succeeded here, so an error from this point on does not mean that the change was
    // undone.
    authclient::Context listCtx;
    auto users = co_await veyra_->ListManagedUsers(std::move(listCtx), std::move(token));
    if (!users) co_return writeVeyraError(users.error(), "user could not be loaded");
    for (const auto& u : *users) {
        if (u.id == *id) {
            co_return writeProxyJSON(200, [&](json::Writer& w) { managedUserPayload(w, u); });
        }
    }
    // Reached when the updated id is not in the listing.
    co_return writeProxyError(404, "user not found");
}

asio::awaitable<http::Response> Service::ManagedDeleteUser(http::Request& req) {
    // No body is read here, so the cross-site check inside decodeProxyJSON does not run and has to
    // be made directly.
    if (auto refused = refuseCrossSite(req)) co_return std::move(*refused);
    const auto id = parseUserId(idURLParam(req));
    if (!id) co_return writeProxyError(400, kInvalidUserId);
    if (!enabled()) co_return writeProxyError(409, kErrFeatureRequiresVeyra);
    authclient::Context ctx;
    std::string token = sessionToken(req);
    auto deleted = co_await veyra_->DeleteManagedUser(std::move(ctx), std::move(token), *id);
    if (!deleted) co_return writeVeyraError(deleted.error(), "user could not be deleted");
    co_return writeProxyJSON(200, [](json::Writer& w) {
        w.beginObject();
        w.key("ok");
        w.boolean(true);
        w.endObject();
    });
}

}  // namespace wgk::auth
