#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "authclient/cookie.hpp"
#include "authclient/records.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"
#include "json/decode.hpp"

namespace wgk::authclient {

namespace detail {
class Transport;
}

/// What a request carries into every exchange: the browser's address for "X-Forwarded-For".
/// Cancellation comes from the awaiting coroutine's cancellation state.
struct Context {
    std::string clientIP;
};

/// ctx with clientIP set to address, trimmed of white space.
Context WithClientIP(Context ctx, std::string_view address);

/// Veyra refused: its reply's status was outside 200..299.
struct APIError {
    int statusCode = 0;
    /// The reply's "error" member, or its status text ("502 Bad Gateway") when that is empty.
    std::string message;
    bool totpRequired = false;

    /// "authclient: authserver responded %d: %s".
    std::string text() const;
};

/// Every failure of an exchange. `error` always holds the full text (for a refusal, the
/// APIError's text); `api` is set exactly when Veyra refused.
struct CallError {
    base::Error error;
    std::optional<APIError> api;

    const std::string& message() const { return error.message(); }
};

/// The refusal inside err, or nullopt for every other failure. A copy, not a pointer:
/// Result::error() returns a temporary that a pointer would outlive.
inline std::optional<APIError> asApiError(const CallError& err) {
    return err.api;
}

/// Only reached through Result::value() on an error, which is a bug.
[[noreturn]] void throw_exception_from_error(const CallError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, CallError>;

/// Veyra's reply to one exchange.
struct Reply {
    int statusCode = 0;
    std::string status;  // "200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    /// The body as far as it was read: the result's part for a 2xx reply that expected one.
    std::string body;

    /// Every value of a header, matched without regard to case, in order.
    std::vector<std::string_view> values(std::string_view name) const;
};

/// A JSON request body: an object of string members, written in order.
using Body = std::vector<std::pair<std::string, std::string>>;

/// Where call() decodes a 2xx reply's body. Points at its target; lives for one call.
class ReplyTarget {
public:
    template <json::Decodable T>
    explicit ReplyTarget(T& target)
        : target_(&target), decode_([](std::string_view body, void* t) {
              return json::decode(body, *static_cast<T*>(t));
          }) {}

    base::Result<void> decode(std::string_view body) const { return decode_(body, target_); }

private:
    void* target_;
    base::Result<void> (*decode_)(std::string_view, void*);
};

struct Options {
    std::string projectKey;
};

/// Applied to a new Client by New, in order.
using Option = std::function<void(Options&)>;

/// Sends "X-Project-Key" with key, trimmed and lowered, on every request.
Option WithProjectKey(std::string_view key);

/// The client of the identity service Veyra. Safe for concurrent use; it must outlive every
/// exchange it runs. Exchanges resume on the awaiting coroutine's executor.
class Client {
public:
    /// An address that normalises to "" leaves the client without one: every exchange then
    /// fails with "authclient: client has no base URL" until SetBaseURL supplies one.
    static std::unique_ptr<Client> New(std::string_view baseURL,
                                       const std::vector<Option>& options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Re-points the client; an address that normalises to "" changes nothing. Exchanges
    /// already running keep the address they started with.
    void SetBaseURL(std::string_view address);
    std::string baseURL() const;
    const std::string& projectKey() const { return projectKey_; }

    /// One exchange: method, base address + path, the session token as a bearer token (when
    /// not empty), the body (when given). A 2xx body is decoded into target (when given);
    /// any other status fails with an APIError.
    asio::awaitable<Result<Reply>> call(Context ctx,
                                        std::string method,
                                        std::string path,
                                        std::string sessionToken,
                                        std::optional<Body> body,
                                        std::optional<ReplyTarget> target);

    /// "setup_required" of GET /api/setup-status.
    asio::awaitable<Result<bool>> SetupStatus(Context ctx);
    asio::awaitable<Result<SessionResult>> Register(Context ctx,
                                                    std::string username,
                                                    std::string email,
                                                    std::string password);
    /// "totp_token" is sent only when totpToken is not empty.
    asio::awaitable<Result<SessionResult>> Login(Context ctx,
                                                 std::string usernameOrEmail,
                                                 std::string password,
                                                 std::string totpToken);
    /// The cookies of Veyra's reply (which clear its session).
    asio::awaitable<Result<std::vector<Cookie>>> Logout(Context ctx, std::string token);
    asio::awaitable<Result<PublicUser>> Me(Context ctx, std::string token);
    asio::awaitable<Result<TOTPEnableResult>> TOTPEnable(Context ctx, std::string token);
    asio::awaitable<Result<void>> TOTPVerify(Context ctx, std::string token, std::string code);
    asio::awaitable<Result<void>> TOTPDisable(Context ctx, std::string token, std::string code);
    asio::awaitable<Result<std::vector<ManagedUser>>> ListManagedUsers(Context ctx,
                                                                       std::string token);
    asio::awaitable<Result<ManagedUser>> CreateManagedUser(Context ctx,
                                                           std::string token,
                                                           ManagedUserInput input);
    asio::awaitable<Result<void>> UpdateManagedUser(Context ctx,
                                                    std::string token,
                                                    std::int64_t id,
                                                    ManagedUserInput input);
    asio::awaitable<Result<void>> DeleteManagedUser(Context ctx,
                                                    std::string token,
                                                    std::int64_t id);

private:
    Client(std::string baseURL, Options options);

    mutable std::shared_mutex mu_;
    std::string baseURL_;  // guarded by mu_
    const std::string projectKey_;
    std::unique_ptr<detail::Transport> transport_;
};

}  // namespace wgk::authclient
