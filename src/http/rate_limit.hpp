#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/client_ip.hpp"
#include "http/handler.hpp"

namespace wgk::http {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
}

/// Counts requests per key in fixed windows. Safe for concurrent use; every call holds the
/// lock only for itself.
class RateLimiter {
public:
    using Duration = std::chrono::steady_clock::duration;

    RateLimiter(int limit, Duration window, std::size_t maxKeys, SteadyClock now = steadyNow);

    struct BlockState {
        bool blocked = false;
        /// Until the key's window ends; zero when not blocked.
        Duration retryAfter{};
    };
    /// Whether the key has used up its window. Counts nothing.
    BlockState Blocked(std::string_view key);
    /// Counts one request for the key, starting a new window when the old one has ended.
    void Hit(std::string_view key);

    std::size_t keyCount() const;

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        int count = 0;
    };

    // A full table of live windows is emptied: forgetting counts beats refusing new clients.
    void evictLocked(std::chrono::steady_clock::time_point now);

    const int limit_;
    const Duration window_;
    const std::size_t maxKeys_;
    const SteadyClock now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Window> counts_;
};

/// 429 with "Retry-After" in whole seconds (at least 1) and the error envelope.
Response writeRateLimited(RateLimiter::Duration retryAfter);

/// Counts one refusal on the metrics page under the limiter's name: "ip", "failures",
/// "login_account", "login_client" or "totp".
void countRateLimited(std::string_view limiter, std::uint64_t n = 1);

/// Lower-cases UTF-8 text by the Unicode simple case mapping; invalid bytes become U+FFFD.
std::string lowerUnicode(std::string_view text);

/// The account a login body names: the trimmed "identifier", else the trimmed "email", lower
/// case. Empty when the body cannot be read or is not one valid JSON value. The body stays
/// readable for the handler.
asio::awaitable<std::string> loginAccount(Request& req);

/// At most this much of a login body is looked at.
constexpr std::size_t kLoginPeekLimit = 128 * 1024;

/// A key's fixed window as the shared counters left it.
struct SharedWindow {
    /// Counted in the live window, the request just counted included; 0 when there is none.
    std::int64_t count = 0;
    /// Until the window ends; zero when there is none.
    std::chrono::milliseconds remaining{0};
};

/// Counters that every server process on the database shares (main binds them to
/// store/limits). `limiter` names the limit the key belongs to ("ip", "failures", ...).
struct SharedCounts {
    /// Counts one for the key, starting a new window of `window` when the last one ended.
    std::function<asio::awaitable<base::Result<SharedWindow>>(
        std::string_view limiter, std::string_view key, std::chrono::milliseconds window)>
        count;
    /// The key's live window, counting nothing.
    std::function<asio::awaitable<base::Result<SharedWindow>>(std::string_view limiter,
                                                              std::string_view key)>
        read;
};

/// Keys that a shared counter refused, until their windows end: a window never restarts before
/// its end, so refusing them again needs no round trip, and a flood of refused requests writes
/// nothing. Bounded like the in-memory limiters; safe for concurrent use.
class KnownBlocked {
public:
    explicit KnownBlocked(SteadyClock now = steadyNow, std::size_t maxKeys = 10000);

    /// How long the key stays refused; nullopt when it is not known to be.
    std::optional<std::chrono::steady_clock::duration> remaining(std::string_view limiter,
                                                                 std::string_view key);
    /// The key is refused for `remaining` from now.
    void add(std::string_view limiter, std::string_view key, std::chrono::milliseconds remaining);

private:
    const SteadyClock now_;
    const std::size_t maxKeys_;
    std::mutex mu_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> until_;
};

/// The reply of a limit whose shared counter cannot be reached and that must not let the
/// request through: 500, the error envelope, no retry hint.
Response writeLimitUnavailable();

/// Logs a failed shared count once per stretch of failures; `failing` is the limiter's flag.
void noteSharedCount(const base::Result<SharedWindow>& result, std::atomic<bool>& failing);

/// The per-client and per-account limits of the account routes. Guards keep the record alive.
/// With `shared`, the windows are counted there, so the limits hold across every process on
/// the database; without, in this process's memory.
class AuthRateLimits : public std::enable_shared_from_this<AuthRateLimits> {
public:
    explicit AuthRateLimits(std::vector<IpNetwork> trusted,
                            SteadyClock now = steadyNow,
                            std::shared_ptr<const SharedCounts> shared = nullptr);

    /// 30 requests per client address per 60 s, shared by every route it guards.
    Handler perClient(Handler next);
    /// The per-client limit, plus 10 logins answered 401 per account per 900 s.
    Handler login(Handler next);

    RateLimiter& ip() { return ip_; }
    RateLimiter& failures() { return failures_; }

private:
    // The per-client limit: a refusal, or nullopt to go on. A shared counter that cannot be
    // reached lets the request pass unless `failClosed`.
    asio::awaitable<std::optional<Response>> limitClient(const std::string& key, bool failClosed);

    const std::vector<IpNetwork> trusted_;
    RateLimiter ip_;
    RateLimiter failures_;
    const std::shared_ptr<const SharedCounts> shared_;
    std::atomic<bool> sharedFailing_{false};
    KnownBlocked blocked_;
};

}  // namespace wgk::http
