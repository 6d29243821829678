/*
 * Talks to the identity service over HTTP and turns its replies into typed results. Each endpoint
 * method prepares a path, an optional body and an optional decode target, then awaits
 * Client::call, which builds and checks the request, sends it through the transport and passes the
 * reply on to be sorted by status, decoded and counted. The decode target is a local of the
 * endpoint's coroutine, so it must stay alive until call has finished. The base address can change
 * while exchanges run and is read under a lock; the project key is fixed at construction.
 */
#include "authclient/client.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "authclient/address.hpp"
#include "authclient/detail/text.hpp"
#include "authclient/detail/transport.hpp"
#include "base/metrics.hpp"
#include "base/text.hpp"
#include "json/quote.hpp"
#include "json/writer.hpp"

namespace wgk::authclient {

using namespace detail;

namespace {

// 1 MiB (1,048,576 bytes), for a 2xx body that will be decoded.
constexpr std::size_t kResultBodyLimit = 1 << 20;
// 64 KiB (65,536 bytes), for refusals and for 2xx bodies that no caller decodes.
constexpr std::size_t kOtherBodyLimit = 64 << 10;

// Leaves api empty, which marks the failure as something other than a refusal; refusalOf is where
// api gets set.
CallError fail(base::Error e) {
    return CallError{std::move(e), std::nullopt};
}

base::Error invalid(std::string message) {
    return base::Error(base::Errc::kInvalid, std::move(message));
}

// For replies whose status line carries no reason phrase (HTTP/2 has none).
std::string_view reasonPhrase(int status) {
    static constexpr std::pair<int, std::string_view> kPhrases[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Request Entity Too Large"},
        {415, "Unsupported Media Type"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) return phrase;
    }
    // An unlisted status gives an empty phrase, and replyOf then writes the number alone.
    return {};
}

// A header value must not be able to end its line early or smuggle another header.
bool isValidHeaderValue(std::string_view v) {
    for (const char c : v) {
        // char may be signed: without the cast, bytes from 0x80 up could be negative, fall below
        // 0x20 and make non-ASCII text invalid.
        const auto b = static_cast<unsigned char>(c);
        // Refuses control characters, CR and LF among them, but lets a tab through, which HTTP
        // allows inside a value.
        if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
    return true;
}

// Accepts the characters HTTP allows in a method name. "GET" passes; "" and "GE T" do not, since a
// space would split the request line.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Writes the members in the order of the vector. An empty Body still yields a JSON object, just
// one without members. The error names the member but not its value, which may be a password.
base::Result<std::string> encodeBody(const Body& body) {
    json::Writer w;
    w.beginObject();
    for (const auto& [key, value] : body) {
        // The writer would turn bad bytes into U+FFFD: two different passwords could then
        // reach Veyra as the same one.
        if (!isValidUtf8(value)) return invalid("member " + json::quote(key) + ": invalid UTF-8");
        w.key(key);
        w.string(value);
    }
    w.endObject();
    return w.take();
}

// The defaults matter: when the refusal's body yields no "error" text, refusalOf sees an empty
// string and falls back to the status line.
struct ErrorReply {
    std::string error;
    bool totpRequired = false;
};

base::Result<void> decodeJson(json::Reader& r, ErrorReply& out) {
    return json::decodeObject(r, {{"error", out.error}, {"totp_required", out.totpRequired}});
}

struct SetupStatusReply {
    bool setupRequired = false;
};

base::Result<void> decodeJson(json::Reader& r, SetupStatusReply& out) {
    return json::decodeObject(r, {{"setup_required", out.setupRequired}});
}

// Unwraps the "user" member around a record. Register, Login and Me use it with PublicUser,
// CreateManagedUser with ManagedUser.
template <class T>
struct UserReply {
    T user;
};

template <class T>
base::Result<void> decodeJson(json::Reader& r, UserReply<T>& out) {
    return json::decodeObject(r, {{"user", out.user}});
}

struct UsersReply {
    std::vector<ManagedUser> users;
};

base::Result<void> decodeJson(json::Reader& r, UsersReply& out) {
    return json::decodeObject(r, {{"users", out.users}});
}

// An empty username, email or password is left out instead of being sent as "", so an input with
// only an email produces one member. The role is tested for presence, not for empty text.
Body managedUserBody(const ManagedUserInput& in) {
    Body body;
    if (!in.username.empty()) body.emplace_back("username", in.username);
    if (!in.email.empty()) body.emplace_back("email", in.email);
    if (!in.password.empty()) body.emplace_back("password", in.password);
    if (in.role) body.emplace_back("role", *in.role);
    return body;
}

}  // namespace

// Only trims. Whether the text is an IP address is decided in call(), which leaves the header out
// when it is not.
Context WithClientIP(Context ctx, std::string_view address) {
    ctx.clientIP = std::string(base::trimAsciiSpace(address));
    return ctx;
}

// When message fell back to the status text, the code appears twice: "authclient: authserver
// responded 502: 502 Bad Gateway".
std::string APIError::text() const {
    return "authclient: authserver responded " + std::to_string(statusCode) + ": " + message;
}

// Boost's result::value() finds this function by argument-dependent lookup, so it has to stay in
// the namespace of CallError and keep this signature.
void throw_exception_from_error(const CallError& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

// The views point into this Reply's headers and must not outlive it. Repeated headers give one
// entry each, which Set-Cookie relies on, as every cookie has its own line.
std::vector<std::string_view> Reply::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers) {
        if (base::equalsIgnoringAsciiCase(k, name)) out.emplace_back(v);
    }
    return out;
}

// The lambda owns a normalised copy, because key is only a view and may be gone by the time New
// applies the option. " AbC " is stored as "abc".
Option WithProjectKey(std::string_view key) {
    return [k = base::toLowerAscii(base::trimAsciiSpace(key))](Options& o) { o.projectKey = k; };
}

// Options run in order, so a later one overrides an earlier one. The constructor is private, which
// is why std::make_unique cannot be used here.
std::unique_ptr<Client> Client::New(std::string_view baseURL, const std::vector<Option>& options) {
    Options o;
    for (const auto& apply : options) apply(o);
    return std::unique_ptr<Client>(new Client(normalizeBaseURL(baseURL), std::move(o)));
}

namespace {

// Outcome of one call to the identity service, for the metrics page: "ok" (2xx), "refused"
// (another status), "error" (no reply, or a reply that could not be read) or "not_sent" (no
// address yet). Only calls that were sent are timed.
struct CallSeries {
    base::metrics::Counter ok, refused, error, notSent;
    base::metrics::Histogram latency;
};

// A function-local static is initialised once even when threads race to the first call, so the
// series are registered a single time.
const CallSeries& callSeries() {
    static const CallSeries s = [] {
        auto& r = base::metrics::registry();
        const auto c = [&r](const char* o) {
            return r.counter("wgk_identity_calls_total",
                             "Calls to the identity service by outcome.",
                             {{"outcome", o}});
        };
        return CallSeries{c("ok"),
                          c("refused"),
                          c("error"),
                          c("not_sent"),
                          r.histogram("wgk_identity_call_duration_seconds",
                                      "Time of calls to the identity service that were sent.")};
    }();
    return s;
}

// A word other than the first three falls through to notSent, so callers must spell the outcome
// exactly. Without a duration the call is counted but stays out of the latency histogram.
void countCall(std::string_view outcome, std::optional<std::chrono::steady_clock::duration> took) {
    const CallSeries& s = callSeries();
    (outcome == "ok"        ? s.ok
     : outcome == "refused" ? s.refused
     : outcome == "error"   ? s.error
                            : s.notSent)
        .add();
    if (took) s.latency.observe(*took);
}

// Whether the request line and the header values can be sent at all.
base::Result<void> checkRequest(const std::string& method,
                                const std::string& url,
                                std::string_view sessionToken,
                                std::string_view projectKey) {
    if (!isToken(method)) return invalid("invalid method " + json::quote(method));
    // checkUrl answers with the reason for refusing; an empty string means the URL can be used.
    if (const std::string why = checkUrl(url); !why.empty()) {
        return invalid("parse " + json::quote(url) + ": " + why);
    }
    // The values are never echoed: they are secrets.
    if (!isValidHeaderValue(sessionToken)) {
        return invalid("invalid header value for \"Authorization\"");
    }
    if (!isValidHeaderValue(projectKey)) {
        return invalid("invalid header value for \"X-Project-Key\"");
    }
    return {};
}

// Moves headers and body out of sent, which must not be read for them afterwards. An empty reason
// with status 502 gives "502 Bad Gateway"; an unlisted 599 gives "599" without a trailing space.
Reply replyOf(HttpReply& sent) {
    Reply reply;
    reply.statusCode = sent.statusCode;
    const std::string reason =
        sent.reason.empty() ? std::string(reasonPhrase(sent.statusCode)) : sent.reason;
    reply.status = std::to_string(sent.statusCode);
    if (!reason.empty()) reply.status += " " + reason;
    reply.headers = std::move(sent.headers);
    reply.body = std::move(sent.body);
    return reply;
}

// Prefers the service's own "error" text to the status line. The full text is built while api is
// still whole, before it is moved into the result.
CallError refusalOf(const Reply& reply) {
    ErrorReply parsed;
    (void)json::decode(reply.body, parsed);  // a body that is not JSON still is a refusal
    APIError api{
        reply.statusCode, parsed.error.empty() ? reply.status : parsed.error, parsed.totpRequired};
    base::Error error(base::Errc::kOther, api.text());
    return CallError{std::move(error), std::move(api)};
}

// A 2xx reply with its body decoded into the target, or the service's refusal.
Result<Reply> acceptReply(Reply reply,
                          const std::optional<ReplyTarget>& target,
                          std::chrono::steady_clock::duration took) {
    // A 3xx that arrives here counts as a refusal too: 302 ends as an APIError, not as a success.
    if (reply.statusCode < 200 || reply.statusCode > 299) {
        countCall("refused", took);
        return refusalOf(reply);
    }
    if (target) {
        // An unreadable 2xx body is counted as "error", not "refused", and its CallError has no
        // api. The success count must wait until decoding is done, or such a call would be counted
        // twice.
        if (auto decoded = target->decode(reply.body); !decoded) {
            countCall("error", took);
            return fail(base::wrap("authclient: decode AuthServer response", decoded.error()));
        }
    }
    countCall("ok", took);
    return reply;
}

// TOTPVerify and TOTPDisable: a code posted under the session's token.
asio::awaitable<Result<void>> postTotpCode(
    Client& client, Context ctx, std::string path, std::string token, std::string code) {
    // Arguments are built before the co_await: GCC 12 mishandles braced temporaries inside it.
    Body body{{"token", std::move(code)}};
    // The one-time code travels in the body's "token" member, while the session token goes into
    // the Authorization header; swapping the two would still compile. No target is passed, so the
    // reply's body is not decoded.
    auto r = co_await client.call(
        std::move(ctx), "POST", std::move(path), std::move(token), std::move(body), std::nullopt);
    if (!r) co_return r.error();
    co_return Result<void>{};
}

}  // namespace

// baseURL comes from New already normalised and may be empty, a state call() checks for.
Client::Client(std::string baseURL, Options options)
    : baseURL_(std::move(baseURL)),
      projectKey_(std::move(options.projectKey)),
      transport_(std::make_unique<detail::Transport>()) {
    // On the metrics page from the start, not from the first call.
    (void)callSeries();
}

// Defined here because the header only forward-declares detail::Transport, and unique_ptr needs
// the complete type to delete it.
Client::~Client() = default;

// Normalises before taking the lock, so readers wait only for the assignment. Input such as " ///
// " normalises to "" and leaves the current address in place.
void Client::SetBaseURL(std::string_view address) {
    std::string normalized = normalizeBaseURL(address);
    if (normalized.empty()) return;
    std::unique_lock lock(mu_);
    baseURL_ = std::move(normalized);
}

// Returns a copy: a reference would be read after the lock is released, while SetBaseURL may be
// writing.
std::string Client::baseURL() const {
    std::shared_lock lock(mu_);
    return baseURL_;
}

// Strings are taken by value because the coroutine runs only once awaited, when a caller's
// temporaries could be gone. What target points at is not copied and must live until the exchange
// ends.
asio::awaitable<Result<Reply>> Client::call(Context ctx,
                                            std::string method,
                                            std::string path,
                                            std::string sessionToken,
                                            std::optional<Body> body,
                                            std::optional<ReplyTarget> target) {
    // One snapshot serves both the check and the URL, so a concurrent SetBaseURL cannot come
    // between them, and no lock is held across the co_await.
    const std::string base = baseURL();
    if (base.empty()) {
        countCall("not_sent", std::nullopt);
        co_return fail(base::makeError("authclient: client has no base URL"));
    }

    HttpRequest req;
    // No body means no Content-Type either; a Body without members is still sent, as an empty
    // object.
    if (body) {
        auto encoded = encodeBody(*body);
        if (!encoded)
            co_return fail(base::wrap("authclient: encode request body", encoded.error()));
        req.body = std::move(*encoded);
    }

    req.url = base + path;
    // Comes before the header lines are put together from these values, and before method is moved
    // away. A request stopped here is not counted, since "not_sent" stands for a missing address.
    if (auto sendable = checkRequest(method, req.url, sessionToken, projectKey_); !sendable) {
        co_return fail(base::wrap("authclient: build request", sendable.error()));
    }
    req.method = std::move(method);
    if (req.body) req.headers.emplace_back("Content-Type: application/json");
    if (!sessionToken.empty()) req.headers.push_back("Authorization: Bearer " + sessionToken);
    if (!projectKey_.empty()) req.headers.push_back("X-Project-Key: " + projectKey_);
    if (auto ip = canonicalIp(ctx.clientIP)) req.headers.push_back("X-Forwarded-For: " + *ip);
    req.successBodyLimit = target ? kResultBodyLimit : kOtherBodyLimit;
    req.errorBodyLimit = kOtherBodyLimit;

    // A steady clock is not affected by changes to the system time. The span covers the transport
    // alone, without encoding or decoding.
    const auto start = std::chrono::steady_clock::now();
    auto sent = co_await transport_->perform(std::move(req));
    const auto took = std::chrono::steady_clock::now() - start;
    // There is no status to report at this point, so the error is wrapped without an APIError.
    if (!sent) {
        countCall("error", took);
        co_return fail(base::wrap("authclient: call AuthServer", sent.error()));
    }

    co_return acceptReply(replyOf(*sent), target, took);
}

// out lives in this coroutine's frame, which survives the suspension, so the pointer inside
// ReplyTarget stays valid.
asio::awaitable<Result<bool>> Client::SetupStatus(Context ctx) {
    SetupStatusReply out;
    auto r = co_await call(
        std::move(ctx), "GET", "/api/setup-status", "", std::nullopt, ReplyTarget(out));
    if (!r) co_return r.error();
    co_return out.setupRequired;
}

// Sends no session token. The user comes from the reply's body and the session from its Set-Cookie
// headers, so both parts of the reply are needed.
asio::awaitable<Result<SessionResult>> Client::Register(Context ctx,
                                                        std::string username,
                                                        std::string email,
                                                        std::string password) {
    UserReply<PublicUser> out;
    Body body{{"username", std::move(username)},
              {"email", std::move(email)},
              {"password", std::move(password)}};
    auto r = co_await call(
        std::move(ctx), "POST", "/api/register", "", std::move(body), ReplyTarget(out));
    if (!r) co_return r.error();
    co_return SessionResult{std::move(out.user), parseSetCookies(r->values("Set-Cookie"))};
}

// When the refusal's body sets "totp_required", the caller finds it as totpRequired in the error's
// api.
asio::awaitable<Result<SessionResult>> Client::Login(Context ctx,
                                                     std::string usernameOrEmail,
                                                     std::string password,
                                                     std::string totpToken) {
    UserReply<PublicUser> out;
    Body body{{"username_or_email", std::move(usernameOrEmail)}, {"password", std::move(password)}};
    if (!totpToken.empty()) body.emplace_back("totp_token", std::move(totpToken));
    auto r =
        co_await call(std::move(ctx), "POST", "/api/login", "", std::move(body), ReplyTarget(out));
    if (!r) co_return r.error();
    co_return SessionResult{std::move(out.user), parseSetCookies(r->values("Set-Cookie"))};
}

// The result comes from the headers alone, so no target is given and the body is not decoded.
asio::awaitable<Result<std::vector<Cookie>>> Client::Logout(Context ctx, std::string token) {
    auto r = co_await call(
        std::move(ctx), "POST", "/api/logout", std::move(token), std::nullopt, std::nullopt);
    if (!r) co_return r.error();
    co_return parseSetCookies(r->values("Set-Cookie"));
}

asio::awaitable<Result<PublicUser>> Client::Me(Context ctx, std::string token) {
    UserReply<PublicUser> out;
    auto r = co_await call(
        std::move(ctx), "GET", "/api/me", std::move(token), std::nullopt, ReplyTarget(out));
    if (!r) co_return r.error();
    // out.user is a member of a local, which co_return does not move by itself; without std::move
    // it would be copied.
    co_return std::move(out.user);
}

// Decodes the reply straight into the result, with no wrapper member like the "user" of other
// replies. The POST has no body.
asio::awaitable<Result<TOTPEnableResult>> Client::TOTPEnable(Context ctx, std::string token) {
    TOTPEnableResult out;
    auto r = co_await call(std::move(ctx),
                           "POST",
                           "/api/totp/enable",
                           std::move(token),
                           std::nullopt,
                           ReplyTarget(out));
    if (!r) co_return r.error();
    co_return std::move(out);
}

// Not a coroutine itself: it moves its arguments into the helper's by-value parameters and hands
// back the helper's awaitable.
asio::awaitable<Result<void>> Client::TOTPVerify(Context ctx, std::string token, std::string code) {
    return postTotpCode(
        *this, std::move(ctx), "/api/totp/verify", std::move(token), std::move(code));
}

// Differs from TOTPVerify only in the path; it also needs a code, not just the session token.
asio::awaitable<Result<void>> Client::TOTPDisable(Context ctx,
                                                  std::string token,
                                                  std::string code) {
    return postTotpCode(
        *this, std::move(ctx), "/api/totp/disable", std::move(token), std::move(code));
}

// The request asks for no paging, so the list arrives in one reply, to which the 1 MiB result
// limit applies.
asio::awaitable<Result<std::vector<ManagedUser>>> Client::ListManagedUsers(Context ctx,
                                                                           std::string token) {
    UsersReply out;
    auto r = co_await call(std::move(ctx),
                           "GET",
                           "/api/admin/users",
                           std::move(token),
                           std::nullopt,
                           ReplyTarget(out));
    if (!r) co_return r.error();
    co_return std::move(out.users);
}

// Fields left empty are absent from the request, so it is up to the service to accept or refuse
// their absence. The returned user is the service's record, not an echo of input.
asio::awaitable<Result<ManagedUser>> Client::CreateManagedUser(Context ctx,
                                                               std::string token,
                                                               ManagedUserInput input) {
    UserReply<ManagedUser> out;
    Body body = managedUserBody(input);
    auto r = co_await call(std::move(ctx),
                           "POST",
                           "/api/admin/users",
                           std::move(token),
                           std::move(body),
                           ReplyTarget(out));
    if (!r) co_return r.error();
    co_return std::move(out.user);
}

// An empty field is not sent, so this call cannot ask for a field to be blanked. The id is written
// as plain digits, 42 giving "/api/admin/users/42", so the path needs no escaping.
asio::awaitable<Result<void>> Client::UpdateManagedUser(Context ctx,
                                                        std::string token,
                                                        std::int64_t id,
                                                        ManagedUserInput input) {
    std::string path = "/api/admin/users/" + std::to_string(id);
    Body body = managedUserBody(input);
    auto r = co_await call(
        std::move(ctx), "PUT", std::move(path), std::move(token), std::move(body), std::nullopt);
    if (!r) co_return r.error();
    co_return Result<void>{};
}

// Any 2xx is success, including a 204 without a body, because nothing is decoded. A 404 for an
// unknown id would come back as an APIError with that status.
asio::awaitable<Result<void>> Client::DeleteManagedUser(Context ctx,
                                                        std::string token,
                                                        std::int64_t id) {
    std::string path = "/api/admin/users/" + std::to_string(id);
    auto r = co_await call(
        std::move(ctx), "DELETE", std::move(path), std::move(token), std::nullopt, std::nullopt);
    if (!r) co_return r.error();
    co_return Result<void>{};
}

}  // namespace wgk::authclient
