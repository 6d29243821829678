/*
 * Refuses account requests that come too fast, by client address and, for logins, also by the
 * account named in the body. A guard from perClient or login runs limitClient before the wrapped
 * handler; login then checks the account's failure count and adds to it once the handler has
 * answered 401. Without shared counters the windows live in two in-memory RateLimiter tables. With
 * them, refusals are also handed to KnownBlocked, which can turn later requests with the same key
 * away without a shared call. Account names go through lowerUnicode, so case variants meet in one
 * key.
 */
#include "http/rate_limit.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include <boost/json/parse.hpp>
#include <locale.h>
#include <wctype.h>

#include "base/metrics.hpp"
#include "base/text.hpp"
#include "http/json_reply.hpp"
#include "json/decode.hpp"

namespace wgk::http {

namespace {

constexpr int kClientLimit = 30;
constexpr auto kClientWindow = std::chrono::seconds(60);
constexpr int kFailureLimit = 10;
constexpr auto kFailureWindow = std::chrono::seconds(900);
// Bounds each in-memory table on its own, not the two together.
constexpr std::size_t kMaxKeys = 10000;

// A key absent from the body leaves its string empty, which is how loginAccount knows to fall back
// from identifier to email.
struct LoginNames {
    std::string identifier;
    std::string email;
};

base::Result<void> decodeJson(json::Reader& r, LoginNames& n) {
    return json::decodeObject(r, {{"identifier", n.identifier}, {"email", n.email}});
}

// Decodes one code point; nullopt for an invalid sequence, which then spans one byte.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i) {
    // The caller must pass i below s.size(). Every exit moves i forward by at least one, which is
    // what ends the loop in lowerUnicode.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // A text ending in E2 41 fails here; since just E2 is skipped, 41 is still decoded as A on the
    // next call.
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte appends six bits: E2 84 AA starts as 2, becomes 0x84 and ends as
        // 0x212A.
        cp = (cp << 6) | (b & 0x3F);
    }
    // These pass the bit-pattern checks above yet are not valid UTF-8. The min test catches
    // overlong forms: C0 80 yields 0, below 0x80, and would otherwise be a second spelling of NUL.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

// Checks nothing itself: a surrogate passed in would be encoded as it stands.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// glibc's C.UTF-8 carries the Unicode simple case mappings whatever the process locale is.
locale_t unicodeLocale() {
    // Created once on first use and kept for the life of the process. newlocale returns a null
    // handle when the locale is not installed, so callers must test for that.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return loc;
}

}  // namespace

RateLimiter::RateLimiter(int limit, Duration window, std::size_t maxKeys, SteadyClock now)
    : limit_(limit), window_(window), maxKeys_(maxKeys), now_(std::move(now)) {}

RateLimiter::BlockState RateLimiter::Blocked(std::string_view key) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    const auto it = counts_.find(std::string(key));
    if (it == counts_.end()) return {};
    const Window& w = it->second;
    // The window is half-open: with 60 s, a key is held at 59 s and free at 60 s. An expired entry
    // is left in place; Hit restarts it or evictLocked removes it.
    if (now - w.start < window_ && w.count >= limit_) {
        return {true, w.start + window_ - now};
    }
    return {};
}

void RateLimiter::Hit(std::string_view key) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    auto it = counts_.find(std::string(key));
    const bool fresh = it == counts_.end() || now - it->second.start >= window_;
    // Evicts only when the table would grow. A known key with an expired window is overwritten in
    // place, so it needs no room. Eviction must come before the insert, or clearing the table
    // would drop the new key too.
    if (fresh && it == counts_.end() && counts_.size() >= maxKeys_) evictLocked(now);
    if (fresh) {
        it = counts_.insert_or_assign(std::string(key), Window{now, 0}).first;
    }
    ++it->second.count;
}

// Requires mu_ to be held, and takes the caller's time so that one Hit judges all windows by the
// same instant.
void RateLimiter::evictLocked(std::chrono::steady_clock::time_point now) {
    std::erase_if(counts_, [&](const auto& entry) { return now - entry.second.start >= window_; });
    if (counts_.size() >= maxKeys_) counts_.clear();
}

std::size_t RateLimiter::keyCount() const {
    std::lock_guard lock(mu_);
    return counts_.size();
}

Response writeRateLimited(RateLimiter::Duration retryAfter) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(retryAfter).count();
    // Rounds up so that a client waiting the stated time does not return early: 59.999 s gives 59
    // + 1 = 60. Zero and negative durations fall through to the minimum below.
    std::int64_t seconds = nanos / 1'000'000'000 + (nanos % 1'000'000'000 > 0 ? 1 : 0);
    if (seconds <= 0) seconds = 1;
    Response res = writeJSONError(429, "Too many attempts. Try again later.");
    res.headers.set("Retry-After", std::to_string(seconds));
    return res;
}

std::string lowerUnicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = unicodeLocale();
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = decodeUtf8(text, i);
        if (!cp) {
            appendUtf8(out, 0xFFFD);
            continue;
        }
        if (*cp < 0x80) {
            // ASCII is mapped by hand, so it does not depend on the locale being available.
            out += static_cast<char>(*cp >= 'A' && *cp <= 'Z' ? *cp + ('a' - 'A') : *cp);
            continue;
        }
        // Without the locale, non-ASCII letters are kept as they are instead of failing the call.
        const wint_t lower = loc ? towlower_l(static_cast<wint_t>(*cp), loc) : *cp;
        appendUtf8(out, static_cast<char32_t>(lower));
    }
    return out;
}

asio::awaitable<std::string> loginAccount(Request& req) {
    auto body = co_await req.readBody(kLoginPeekLimit);
    if (!body || body->empty()) co_return std::string();
    // The whole text must be one JSON value: trailing bytes make the account unknown.
    boost::system::error_code ec;
    (void)boost::json::parse(*body, ec);
    // This pass only validates, and its value is discarded; the names come from the second decode
    // below.
    if (ec) co_return std::string();
    LoginNames names;
    // A name of the wrong type, such as a number, fails the decode and counts as no account, so
    // login applies just the client limit.
    if (!json::decode(*body, names)) co_return std::string();
    const std::string identifier = std::string(base::trimUnicodeSpace(names.identifier));
    if (!identifier.empty()) co_return lowerUnicode(identifier);
    co_return lowerUnicode(base::trimUnicodeSpace(names.email));
}

namespace {

// Longer keys (account names from a login body) are left to the database: memory stays small.
constexpr std::size_t kMaxBlockedKeyBytes = 256;

// The NUL keeps the two parts apart: without it, limiter "ip" with key "x" and limiter "i" with
// key "px" would share an entry.
std::string blockedKey(std::string_view limiter, std::string_view key) {
    std::string k(limiter);
    k += '\0';
    k += key;
    return k;
}

}  // namespace

KnownBlocked::KnownBlocked(SteadyClock now, std::size_t maxKeys)
    : now_(std::move(now)), maxKeys_(maxKeys) {}

std::optional<std::chrono::steady_clock::duration> KnownBlocked::remaining(std::string_view limiter,
                                                                           std::string_view key) {
    if (key.size() > kMaxBlockedKeyBytes) return std::nullopt;
    std::lock_guard lock(mu_);
    const auto it = until_.find(blockedKey(limiter, key));
    if (it == until_.end()) return std::nullopt;
    const auto now = now_();
    if (it->second <= now) {
        // Expired entries are dropped on lookup, so a returned duration is always above zero.
        until_.erase(it);
        return std::nullopt;
    }
    return it->second - now;
}

void KnownBlocked::add(std::string_view limiter,
                       std::string_view key,
                       std::chrono::milliseconds remaining) {
    if (key.size() > kMaxBlockedKeyBytes || remaining <= std::chrono::milliseconds::zero()) return;
    std::lock_guard lock(mu_);
    const auto now = now_();
    // Sweeps before inserting, as in RateLimiter, but here a full table is swept even when the key
    // is already present.
    if (until_.size() >= maxKeys_) {
        std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
        if (until_.size() >= maxKeys_) until_.clear();
    }
    until_.insert_or_assign(blockedKey(limiter, key), now + remaining);
}

Response writeLimitUnavailable() {
    return writeJSONError(500, "Unable to check the request limit. Please try again shortly.");
}

void noteSharedCount(const base::Result<SharedWindow>& result, std::atomic<bool>& failing) {
    if (result) {
        // exchange returns the old flag and sets the new one in a single step, so of several
        // requests finishing at once only one logs the change.
        if (failing.exchange(false)) std::fprintf(stderr, "[limits] counting again\n");
        return;
    }
    if (!failing.exchange(true)) {
        std::fprintf(stderr, "[limits] count failed: %s\n", result.error().message().c_str());
    }
}

AuthRateLimits::AuthRateLimits(std::vector<IpNetwork> trusted,
                               SteadyClock now,
                               std::shared_ptr<const SharedCounts> shared)
    : trusted_(std::move(trusted)),
      ip_(kClientLimit, kClientWindow, kMaxKeys, now),
      failures_(kFailureLimit, kFailureWindow, kMaxKeys, now),
      shared_(std::move(shared)),
      blocked_(now) {
    countRateLimited("", 0);  // every limiter on the metrics page from the start
}

void countRateLimited(std::string_view limiter, std::uint64_t n) {
    static constexpr std::string_view kNames[] = {
        "ip", "failures", "login_account", "login_client", "totp"};
    // The first call registers a counter for each name in kNames, in the same order, so the index
    // in the loop below fits both lists.
    static const auto counters = [] {
        std::vector<base::metrics::Counter> out;
        for (const auto name : kNames) {
            out.push_back(base::metrics::registry().counter("wgk_rate_limited_total",
                                                            "Requests refused by a rate limiter.",
                                                            {{"limiter", std::string(name)}}));
        }
        return out;
    }();
    for (std::size_t i = 0; i < counters.size(); ++i) {
        // A name missing from kNames matches nothing and is dropped silently; a new limiter has to
        // be added to that list.
        if (kNames[i] == limiter) counters[i].add(n);
    }
}

// The key is held by reference across suspensions, so the caller must keep the string alive until
// the await finishes, as both guards do by awaiting in the same expression.
asio::awaitable<std::optional<Response>> AuthRateLimits::limitClient(const std::string& key,
                                                                     bool failClosed) {
    if (!shared_) {
        // Checking before Hit keeps refused requests out of the count.
        if (const auto state = ip_.Blocked(key); state.blocked) {
            countRateLimited("ip");
            co_return writeRateLimited(state.retryAfter);
        }
        ip_.Hit(key);
        co_return std::nullopt;
    }
    if (const auto left = blocked_.remaining("ip", key)) {
        countRateLimited("ip");
        co_return writeRateLimited(*left);
    }
    // One statement counts and checks: a count past the limit is a request the in-memory
    // limiter would have refused without counting, and it moves the window no more than that.
    const auto counted = co_await shared_->count("ip", key, kClientWindow);
    noteSharedCount(counted, sharedFailing_);
    if (!counted) {
        if (failClosed) co_return writeLimitUnavailable();
        co_return std::nullopt;
    }
    // The count already includes this request, so the 30th passes with 30 and the 31st is refused
    // with 31.
    if (counted->count > kClientLimit) {
        blocked_.add("ip", key, counted->remaining);
        countRateLimited("ip");
        co_return writeRateLimited(counted->remaining);
    }
    co_return std::nullopt;
}

Handler AuthRateLimits::perClient(Handler next) {
    // shared_from_this needs the object to be owned by a shared_ptr already. The captures live in
    // the Handler, not in the coroutine frame, so the Handler must outlive every awaitable it
    // returns.
    return [self = shared_from_this(),
            next = std::move(next)](Request& req) -> asio::awaitable<Response> {
        // An unreachable counter lets the request pass: setup and token regeneration need the
        // database themselves, the two-factor checks have an attempt limit that refuses, and the
        // two-factor status and set-up only serve a signed-in user.
        if (auto refused = co_await self->limitClient(clientIP(req, self->trusted_), false)) {
            co_return std::move(*refused);
        }
        co_return co_await next(req);
    };
}

Handler AuthRateLimits::login(Handler next) {
    return [self = shared_from_this(),
            next = std::move(next)](Request& req) -> asio::awaitable<Response> {
        // Password guessing must not get easier while the counters are out of reach: a login
        // whose limits cannot be checked is refused.
        if (auto refused = co_await self->limitClient(clientIP(req, self->trusted_), true)) {
            co_return std::move(*refused);
        }
        // Read before next runs, because the account is needed both for the check here and for the
        // count after the reply.
        const std::string account = co_await loginAccount(req);
        if (!account.empty()) {
            if (self->shared_) {
                if (const auto left = self->blocked_.remaining("failures", account)) {
                    countRateLimited("failures");
                    co_return writeRateLimited(*left);
                }
                const auto failures = co_await self->shared_->read("failures", account);
                noteSharedCount(failures, self->sharedFailing_);
                if (!failures) co_return writeLimitUnavailable();
                // Unlike the client count, read does not include the current attempt, hence >=
                // here: ten recorded failures refuse the eleventh login.
                if (failures->count >= kFailureLimit) {
                    self->blocked_.add("failures", account, failures->remaining);
                    countRateLimited("failures");
                    co_return writeRateLimited(failures->remaining);
                }
            } else if (const auto state = self->failures_.Blocked(account); state.blocked) {
                countRateLimited("failures");
                co_return writeRateLimited(state.retryAfter);
            }
        }
        Response res = co_await next(req);
        // Only now is the outcome known. The tenth 401 is still returned as it is; the lock shows
        // on the next login.
        if (!account.empty() && res.status == 401) {
            if (self->shared_) {
                // An error here is only logged: the handler has already decided, and its 401 goes
                // out unchanged.
                noteSharedCount(co_await self->shared_->count("failures", account, kFailureWindow),
                                self->sharedFailing_);
            } else {
                self->failures_.Hit(account);
            }
        }
        co_return res;
    };
}

}  // namespace wgk::http
