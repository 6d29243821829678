/*
 * Checks the limiters, the text and body helpers they rest on, and the two guards built from them.
 * Time comes from a clock the tests move by hand, so window edges are hit exactly and nothing
 * sleeps. Coroutines are driven to their end by runSync. The guard tests wrap a handler that
 * records its calls, which shows whether a request was stopped before or after it. Every
 * AuthRateLimits here is built without shared counters, so the guards run on the in-memory tables.
 */
#include "http/rate_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/testing/run_sync.hpp"

namespace wgk::http {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

using base::testing::runSync;

// A clock the test moves by hand.
struct FakeClock {
    // Held by shared_ptr so that the closures from source(), copied into limiters, see each later
    // advance.
    std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + 1000h);
    SteadyClock source() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::steady_clock::duration d) { *now += d; }
};

// The peer address is what the guards key on when no proxy is trusted; the path plays no part in
// their decision.
Request requestFrom(const std::string& peer, std::string body = {}) {
    Headers h;
    Request req("POST", "/api/auth/login", std::move(h));
    req.setRemote(peer, 4000);
    if (!body.empty()) req.setBody(std::move(body));
    return req;
}

// Hits fall at 0, 10 and 20 s, and the check comes at 30 s, so 30 s of the 60 s window remain.
TEST(RateLimiter, BlocksAfterTheLimitUntilTheWindowEnds) {
    FakeClock clock;
    RateLimiter limiter(3, 60s, 100, clock.source());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(limiter.Blocked("a").blocked) << i;
        limiter.Hit("a");
        clock.advance(10s);
    }
    // The window began at the first hit, 30 s ago.
    auto state = limiter.Blocked("a");
    EXPECT_TRUE(state.blocked);
    EXPECT_EQ(state.retryAfter, 30s);
    EXPECT_FALSE(limiter.Blocked("b").blocked);

    // Probes both sides of the edge: 59 s after the first hit is still blocked, 60 s is not.
    clock.advance(29s);
    EXPECT_TRUE(limiter.Blocked("a").blocked);
    clock.advance(1s);
    state = limiter.Blocked("a");
    EXPECT_FALSE(state.blocked);
    EXPECT_EQ(state.retryAfter, 0s);

    // A hit after the window starts a new one with a count of one.
    limiter.Hit("a");
    limiter.Hit("a");
    EXPECT_FALSE(limiter.Blocked("a").blocked);
    // The third hit reaches the limit again. The clock has not moved since the restart, so the
    // full 60 s remain.
    limiter.Hit("a");
    EXPECT_EQ(limiter.Blocked("a").retryAfter, 60s);
}

// With a limit of 1, a single Hit blocks a key, so Blocked tells whether its entry survived the
// eviction.
TEST(RateLimiter, NewKeyAtAFullTableDropsExpiredWindowsOrEmptiesIt) {
    FakeClock clock;
    RateLimiter limiter(1, 60s, 3, clock.source());
    limiter.Hit("old");
    clock.advance(61s);
    limiter.Hit("live1");
    limiter.Hit("live2");
    // The expired entry still counts towards the size: nothing removes it until a new key needs
    // room.
    ASSERT_EQ(limiter.keyCount(), 3u);

    limiter.Hit("new1");  // only the expired window goes
    EXPECT_EQ(limiter.keyCount(), 3u);
    EXPECT_TRUE(limiter.Blocked("live1").blocked);
    EXPECT_TRUE(limiter.Blocked("new1").blocked);

    limiter.Hit("new2");  // every window is live: the table is emptied
    EXPECT_EQ(limiter.keyCount(), 1u);
    EXPECT_FALSE(limiter.Blocked("live1").blocked);
    EXPECT_TRUE(limiter.Blocked("new2").blocked);

    // A known key never triggers a sweep.
    limiter.Hit("new2");
    EXPECT_EQ(limiter.keyCount(), 1u);
}

// The bound of 3 lets a handful of keys fill the table.
TEST(KnownBlocked, RemembersARefusalUntilItsWindowEndsWithinItsBound) {
    FakeClock clock;
    KnownBlocked blocked(clock.source(), 3);
    blocked.add("ip", "a", 5000ms);
    // The same key under another limiter is a separate entry.
    EXPECT_FALSE(blocked.remaining("failures", "a"));
    clock.advance(1s);
    EXPECT_EQ(blocked.remaining("ip", "a"), 4s);
    // Exactly 5 s after the add, the entry has ended: an end equal to now counts as over.
    clock.advance(4s);
    EXPECT_FALSE(blocked.remaining("ip", "a"));
    // A long key is left to the shared counter, and nothing already over is remembered.
    blocked.add("failures", std::string(300, 'x'), 5000ms);
    EXPECT_FALSE(blocked.remaining("failures", std::string(300, 'x')));
    blocked.add("ip", "b", 0ms);
    EXPECT_FALSE(blocked.remaining("ip", "b"));

    // A full table first drops what has ended, then everything.
    blocked.add("ip", "old", 1000ms);
    blocked.add("ip", "live1", 60'000ms);
    blocked.add("ip", "live2", 60'000ms);
    // Puts the clock past the 1 s entry but well within the two 60 s ones, so the sweep for new1
    // frees one place and the table is full again for new2.
    clock.advance(2s);
    blocked.add("ip", "new1", 60'000ms);
    EXPECT_TRUE(blocked.remaining("ip", "live1"));
    EXPECT_TRUE(blocked.remaining("ip", "new1"));
    blocked.add("ip", "new2", 60'000ms);
    EXPECT_FALSE(blocked.remaining("ip", "live1"));
    EXPECT_TRUE(blocked.remaining("ip", "new2"));
}

// Covers the rounding edges: 1 s stays 1, one millisecond more gives 2, and zero or negative
// durations are raised to 1.
TEST(WriteRateLimited, RoundsRetryAfterUpToWholeSecondsOfAtLeastOne) {
    const std::pair<RateLimiter::Duration, const char*> cases[] = {
        {0s, "1"},
        {-5s, "1"},
        {1ns, "1"},
        {1s, "1"},
        {1s + 1ms, "2"},
        {59s + 999ms, "60"},
        {60s, "60"},
    };
    for (const auto& [after, want] : cases) {
        SCOPED_TRACE(want);
        const Response res = writeRateLimited(after);
        EXPECT_EQ(res.status, 429u);
        EXPECT_EQ(res.headers.get("Retry-After"), want);
        EXPECT_EQ(res.body,
                  "{\"error\":\"Too many attempts. Try again later.\",\"message\":\"Too many "
                  "attempts. Try again later.\"}\n");
    }
}

// The non-ASCII cases need the C.UTF-8 locale on the machine; without it lowerUnicode returns
// those letters unchanged. The DESERET letter, U+10400 to U+10428, covers four-byte sequences, and
// the lone FF byte must not swallow the z after it.
TEST(LowerUnicode, UsesSimpleCaseMapping) {
    const std::pair<const char*, const char*> cases[] = {
        {"Alice@Example.COM", "alice@example.com"},
        {"ÄÖÜ", "äöü"},
        {"ΣΑΣ", "σασ"},  // simple mapping: no final sigma
        {"İ", "i"},
        {"\xe2\x84\xaa", "k"},                     // KELVIN SIGN
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // DESERET CAPITAL LONG I
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(lowerUnicode(in), want);
    }
}

// An empty result stands for every body that names no usable account, whatever the reason.
TEST(LoginAccount, NamesTheAccountAndLeavesTheBodyReadable) {
    struct Case {
        const char* name;
        std::string body;
        const char* want;
    };
    const Case cases[] = {
        {"identifier", R"({"identifier":" Alice ","password":"x"})", "alice"},
        {"identifier wins over email", R"({"identifier":"bob","email":"c@d"})", "bob"},
        {"email when identifier blank",
         R"({"identifier":"  ","email":" Bob@Example.org "})",
         "bob@example.org"},
        {"keys ignore case", R"({"IDENTIFIER":"Carol"})", "carol"},
        {"neither", R"({"password":"x"})", ""},
        {"not JSON", "identifier=alice", ""},
        {"trailing text", R"({"identifier":"alice"} extra)", ""},
        {"wrong type", R"({"identifier":5})", ""},
        {"not an object", R"(["alice"])", ""},
        {"empty body", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request req = requestFrom("192.0.2.1", c.body);
        EXPECT_EQ(runSync(loginAccount(req)), c.want);
        // The handler behind the guard reads the body again, so the peek must not use it up, even
        // when the account could not be determined.
        auto again = runSync(req.readBody(kLoginPeekLimit));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, c.body);
    }

    // One byte over the limit, so the read itself fails and no account is named.
    Request big = requestFrom("192.0.2.1", std::string(kLoginPeekLimit + 1, ' '));
    EXPECT_EQ(runSync(loginAccount(big)), "");
}

// loginAccount and the handler both read the same request, which works only if a second read
// returns the stored bytes.
TEST(RequestBody, RereadReturnsTheSameBytesWithinTheLimit) {
    Request req = requestFrom("192.0.2.1", "{\"a\":1}");
    auto first = runSync(req.readBody(100));
    auto second = runSync(req.readBody(1000));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "{\"a\":1}");
    EXPECT_EQ(*second, *first);
    // The limit applies to each read, even after the body was read in full: 7 bytes do not fit
    // into 3.
    auto smaller = runSync(req.readBody(3));
    ASSERT_FALSE(smaller.has_value());
    EXPECT_TRUE(smaller.error().isTooLarge());
}

// An unset key gives a null pointer, and setting a key again replaces its value while leaving
// other keys alone.
TEST(RequestAttributes, KeepsOneValuePerKey) {
    Request req;
    EXPECT_EQ(req.attribute("user"), nullptr);
    req.setAttribute("user", std::string("first"));
    req.setAttribute("other", 7);
    req.setAttribute("user", std::string("second"));
    ASSERT_NE(req.attribute("user"), nullptr);
    // any_cast needs the exact stored type, which is why the values are set as std::string and not
    // as string literals.
    EXPECT_EQ(std::any_cast<std::string>(*req.attribute("user")), "second");
    EXPECT_EQ(std::any_cast<int>(*req.attribute("other")), 7);
}

// Runs a guard chain and counts how often the handler behind it ran.
struct Guarded {
    // Shared pointers let a test change the status and read the results after the handler was
    // copied into a guard.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<unsigned> status = std::make_shared<unsigned>(200);
    std::shared_ptr<std::string> seenBody = std::make_shared<std::string>();

    Handler handler() const {
        return [calls = calls, status = status, seen = seenBody](
                   Request& req) -> asio::awaitable<Response> {
            // Counted before the body is read, so an unreadable body still shows as a call.
            ++*calls;
            auto body = co_await req.readBody(kLoginPeekLimit);
            *seen = body ? std::string(*body) : "<unreadable>";
            Response res;
            res.status = *status;
            co_return res;
        };
    }
};

// Taking the request by value keeps it alive until runSync returns; the handler only holds a
// reference to it.
Response call(const Handler& h, Request req) {
    return runSync(h(req));
}

// Both guards come from one AuthRateLimits and so count in one table: 15 requests through each use
// up the 30.
TEST(PerClientGuard, AllowsThirtyPerClientPerMinuteAndDoesNotCountRefusals) {
    FakeClock clock;
    auto limits = std::make_shared<AuthRateLimits>(std::vector<IpNetwork>{}, clock.source());
    Guarded inner;
    const Handler setup = limits->perClient(inner.handler());
    const Handler regenerate = limits->perClient(inner.handler());

    // Two routes share one budget.
    for (int i = 0; i < 30; ++i) {
        const Handler& h = i % 2 ? setup : regenerate;
        ASSERT_EQ(call(h, requestFrom("192.0.2.1")).status, 200u) << i;
        clock.advance(1s);
    }
    // The clock stands still at 30 s here. These refusals must neither reach the handler nor
    // extend the window.
    for (int i = 0; i < 5; ++i) {
        const Response res = call(setup, requestFrom("192.0.2.1"));
        EXPECT_EQ(res.status, 429u);
        const int retry = std::stoi(std::string(res.headers.get("Retry-After")));
        EXPECT_GE(retry, 1);
        EXPECT_LE(retry, 60);
    }
    EXPECT_EQ(*inner.calls, 30);
    EXPECT_EQ(call(setup, requestFrom("192.0.2.2")).status, 200u);

    // The window began at the first counted request; refusals did not move it.
    clock.advance(30s);
    EXPECT_EQ(call(setup, requestFrom("192.0.2.1")).status, 200u);
}

// All requests come from the same peer, 10.0.0.2. If the guard keyed on it, the second forwarded
// client would be refused along with the first.
TEST(PerClientGuard, KeysOnTheForwardedClientBehindATrustedProxy) {
    FakeClock clock;
    auto limits =
        std::make_shared<AuthRateLimits>(*parseTrustedProxies("10.0.0.0/8"), clock.source());
    Guarded inner;
    const Handler h = limits->perClient(inner.handler());
    auto viaProxy = [](const char* client) {
        Headers headers;
        headers.add("X-Forwarded-For", client);
        Request req("POST", "/api/auth/setup", std::move(headers));
        req.setRemote("10.0.0.2", 1);
        return req;
    };
    for (int i = 0; i < 30; ++i) call(h, viaProxy("198.51.100.1"));
    EXPECT_EQ(call(h, viaProxy("198.51.100.1")).status, 429u);
    EXPECT_EQ(call(h, viaProxy("198.51.100.2")).status, 200u);
}

// Failures are spread over many addresses to keep each one far below the client limit, so a 429
// can only come from the account lock.
TEST(LoginGuard, LocksAnAccountAfterTenRefusedLoginsFromAnyClient) {
    FakeClock clock;
    auto limits = std::make_shared<AuthRateLimits>(std::vector<IpNetwork>{}, clock.source());
    Guarded inner;
    const Handler login = limits->login(inner.handler());

    // Statuses other than 401 never count against the account.
    for (unsigned status : {200u, 400u, 429u, 500u}) {
        *inner.status = status;
        // Three addresses with four requests each, 12 in all.
        for (int i = 0; i < 3; ++i) {
            call(login,
                 requestFrom("192.0.2." + std::to_string(i + 10), R"({"identifier":"alice"})"));
        }
    }
    EXPECT_FALSE(limits->failures().Blocked("alice").blocked);

    // Mixed case under "email" and lower case under "identifier" are one account.
    *inner.status = 401;
    for (int i = 0; i < 10; ++i) {
        const std::string body =
            i % 2 ? R"({"email":"ALICE"})" : R"({"identifier":"alice","password":"bad"})";
        // Each attempt, the tenth included, still gets the handler's 401.
        ASSERT_EQ(call(login, requestFrom("192.0.2." + std::to_string(i + 20), body)).status, 401u);
    }
    *inner.status = 200;
    // Compared below to show that even a correct password does not reach the handler while the
    // account is locked.
    const int before = *inner.calls;
    const Response locked =
        call(login, requestFrom("198.51.100.9", R"({"identifier":"Alice","password":"right"})"));
    EXPECT_EQ(locked.status, 429u);
    EXPECT_EQ(*inner.calls, before);
    // The clock has not moved since the first failure, so the whole 900 s window is left.
    EXPECT_EQ(locked.headers.get("Retry-After"), "900");

    EXPECT_EQ(call(login, requestFrom("198.51.100.9", R"({"identifier":"bob"})")).status, 200u);

    // The lock ends with the window that the first failure opened, with no successful login needed
    // to clear it.
    clock.advance(900s);
    EXPECT_EQ(call(login, requestFrom("198.51.100.10", R"({"identifier":"alice"})")).status, 200u);
}

TEST(LoginGuard, PassesUnreadableBodiesIntactUnderTheClientLimitOnly) {
    FakeClock clock;
    auto limits = std::make_shared<AuthRateLimits>(std::vector<IpNetwork>{}, clock.source());
    Guarded inner;
    *inner.status = 401;
    const Handler login = limits->login(inner.handler());

    // The closing brace is missing, so parsing fails and no account is named although the text
    // contains one.
    const std::string garbage = "{\"identifier\":\"alice\"";
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(call(login, requestFrom("192.0.2.1", garbage)).status, 401u) << i;
        EXPECT_EQ(*inner.seenBody, garbage);
    }
    // No account means no failure entry, despite thirty 401 replies; the refusal that follows
    // comes from the client limit.
    EXPECT_EQ(limits->failures().keyCount(), 0u);
    EXPECT_EQ(call(login, requestFrom("192.0.2.1", garbage)).status, 429u);
    EXPECT_EQ(*inner.calls, 30);
}

}  // namespace
}  // namespace wgk::http
