/*
 * Checks the authentication code from its plain rules up to whole guard chains. The first tests
 * call single functions for roles, input, attempt limits, client addresses, body decoding, cookies
 * and error replies, mostly through tables of cases. The ServiceTest cases build a Service on a
 * FakeStore and, where needed, a FakeIdentity server, then send requests through its guards. Time
 * is passed in or read from a clock the fixture owns, so no test sleeps, and runSync drives each
 * coroutine to its result.
 */
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "auth/attempt_limiter.hpp"
#include "auth/errors.hpp"
#include "auth/input_rules.hpp"
#include "auth/reply.hpp"
#include "auth/service.hpp"
#include "auth/session.hpp"
#include "auth/user.hpp"
#include "base/testing/run_sync.hpp"
#include "support/fake_identity.hpp"

namespace wgk::auth {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

using base::testing::runSync;

// Each pair becomes a header line of its own, so a test can repeat a name such as Cookie or
// X-Forwarded-For.
http::Request makeRequest(std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string peer = "192.0.2.1") {
    http::Headers h;
    for (const auto& [k, v] : headers) h.add(k, v);
    http::Request req("GET", "/", std::move(h));
    req.setRemote(std::move(peer), 5555);
    return req;
}

std::string userJson(const ProxyUser& u) {
    json::Writer w;
    writeJsonValue(w, u);
    return w.take();
}

TEST(Roles, OnlyExactAdminNamesManageUsers) {
    // Role names match exactly, with no trimming or case folding. Whatever else comes in, the
    // empty string included, counts as a plain user.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"admin", "admin", true},
        {"superadmin", "superadmin", true},
        {"user", "user", false},
        {"", "user", false},
        {"Admin", "user", false},
        {"SUPERADMIN", "user", false},
        {" admin", "user", false},
        {"owner", "user", false},
    };
    for (const auto& [role, normal, manages] : cases) {
        SCOPED_TRACE(role);
        EXPECT_EQ(NormalizeRole(role), normal);
        EXPECT_EQ(CanManageUsers(role), manages);
    }
}

TEST(ProxyUserJson, PlaceholderAndVeyraProfiles) {
    // The placeholder has id 0 and writes its empty email, whereas an unset username or an empty
    // role is left out, as the profiles below show.
    EXPECT_EQ(userJson(adminProfile()),
              R"({"id":0,"email":"","username":"Admin","role":"superadmin",)"
              R"("canManageUsers":true,"mfaEnabled":false})");

    authclient::PublicUser profile;
    profile.id = 42;
    profile.email = "a@b.c";
    profile.role = "Admin";
    profile.totpEnabled = true;
    const ProxyUser u = toUser(profile);
    EXPECT_EQ(u.text(), "42");
    // The role is kept as received, but does not grant user management.
    EXPECT_EQ(userJson(u),
              R"({"id":42,"email":"a@b.c","role":"Admin","canManageUsers":false,)"
              R"("mfaEnabled":true})");
    // An empty role drops the key altogether instead of writing an empty string.
    profile.role.clear();
    EXPECT_EQ(userJson(toUser(profile)),
              R"({"id":42,"email":"a@b.c","canManageUsers":false,"mfaEnabled":true})");
}

TEST(InputRules, UsernamesEmailsAndPasswords) {
    const std::string four = "\xf0\x9f\x98\x80";  // one code point, four bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct NameCase {
        std::string in;
        std::string want;  // or the error message
        bool ok;
    };
    // The limit of 64 counts code points and not bytes: 64 four-byte characters take 256 bytes and
    // pass, and one more fails. A blank name passes here, so a caller that needs a name has to
    // check for it.
    const NameCase names[] = {
        {"  alice  ", "alice", true},
        {"   ", "", true},
        {std::string(64, 'a'), std::string(64, 'a'), true},
        {std::string(65, 'a'), "username is too long", false},
        {repeat(four, 64), repeat(four, 64), true},
        {repeat(four, 65), "username is too long", false},
        {"al@ce", "username cannot contain @", false},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.in);
        auto r = normalizeProxyUsername(c.in);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
    }

    // Lower-casing reaches beyond ASCII, as the Ä shows. The longest address accepted has 254
    // characters: 250 + 4 for "@b.c" passes and 251 + 4 does not.
    const NameCase emails[] = {
        {"  Alice@Example.COM ", "alice@example.com", true},
        {"ÄNNE@EXAMPLE.ORG", "änne@example.org", true},
        {"no-at-sign", "a valid email is required", false},
        {"", "a valid email is required", false},
        {std::string(250, 'a') + "@b.c", std::string(250, 'a') + "@b.c", true},
        {std::string(251, 'a') + "@b.c", "a valid email is required", false},
    };
    for (const auto& c : emails) {
        SCOPED_TRACE(c.in);
        auto r = normalizeProxyEmail(c.in);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
    }

    // The minimum counts code points but the maximum counts bytes. Seven four-byte characters are
    // 28 bytes and still too short; 18 of them make exactly 72 bytes and pass, and 20 make 80 and
    // fail.
    const std::pair<std::string, const char*> passwords[] = {
        {"1234567", "Password must be at least 8 characters."},
        {"12345678", ""},
        {" 234567 ", ""},  // spaces count: no trimming
        {std::string(72, 'x'), ""},
        {std::string(73, 'x'), "Password must be at most 72 bytes."},
        {repeat(four, 7), "Password must be at least 8 characters."},
        {repeat(four, 18), ""},
        {repeat(four, 20), "Password must be at most 72 bytes."},
    };
    for (const auto& [pw, want] : passwords) {
        SCOPED_TRACE(pw.size());
        auto r = validateProxyPassword(pw);
        // A success is turned into an empty text, so one column can hold both outcomes.
        EXPECT_EQ(r ? "" : r.error().message(), want);
    }
}

TEST(AttemptLimiter, CountsEveryAttemptInAFixedWindow) {
    AttemptLimiter limiter(5, 900s);
    const TimePoint t0 = TimePoint{} + 1000h;
    // Five attempts at 0 to 4 seconds use up the limit, so the one at 10 seconds is the first
    // refused.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow("7", t0 + i * 1s)) << i;
    EXPECT_FALSE(limiter.allow("7", t0 + 10s));
    // Another key has a count of its own and is not touched by the refusal of "7".
    EXPECT_TRUE(limiter.allow("8", t0 + 10s));
    // Refusals count but never move the window, which ends 900 s after the first attempt.
    EXPECT_FALSE(limiter.allow("7", t0 + 899s));
    // The end of the window is exclusive: at exactly 900 s a new one starts with a fresh count.
    EXPECT_TRUE(limiter.allow("7", t0 + 900s));
}

TEST(AttemptLimiter, FullTableRefusesNewKeysUntilWindowsExpire) {
    // With a limit of 10, no key here runs out of attempts, so each refusal comes from the table
    // of three keys being full.
    AttemptLimiter limiter(10, 900s, 3);
    const TimePoint t0 = TimePoint{} + 1000h;
    // "a" starts 100 s before the others, so at 900 s its window alone has ended, while those of
    // "b" and "c" run until 1000 s.
    ASSERT_TRUE(limiter.allow("a", t0));
    ASSERT_TRUE(limiter.allow("b", t0 + 100s));
    ASSERT_TRUE(limiter.allow("c", t0 + 100s));
    EXPECT_FALSE(limiter.allow("d", t0 + 200s));
    // The refused key was not stored, and no live one was dropped for it.
    EXPECT_EQ(limiter.keyCount(), 3u);
    EXPECT_TRUE(limiter.allow("b", t0 + 200s));  // known keys still count
    EXPECT_TRUE(limiter.allow("d", t0 + 900s));  // "a" expired and made room
    EXPECT_EQ(limiter.keyCount(), 3u);
    // "d" took the place of "a", so the table is full of live windows again.
    EXPECT_FALSE(limiter.allow("e", t0 + 900s));
}

TEST(ClientAddress, WalksEveryForwardedLineAndSkipsEmptyPieces) {
    // Pieces are trimmed and empty ones dropped, and the hops of all lines form one list in the
    // order received.
    EXPECT_EQ(forwardedHops({" 198.51.100.4 ,, 10.0.0.5", "", "10.0.0.6,"}),
              (std::vector<std::string>{"198.51.100.4", "10.0.0.5", "10.0.0.6"}));

    const auto trusted = *http::parseTrustedProxies("10.0.0.0/8");
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        const char* peer;
        std::vector<http::IpNetwork> nets;
        const char* want;
    };
    const Case cases[] = {
        {"no trusted networks: the peer", {"198.51.100.4"}, "10.0.0.1", {}, "10.0.0.1"},
        {"untrusted peer", {"198.51.100.4"}, "192.0.2.7", trusted, "192.0.2.7"},
        {"trusted peer, no hops", {}, "10.0.0.1", trusted, "10.0.0.1"},
        {"empty piece is skipped", {"198.51.100.4,,10.0.0.5"}, "10.0.0.1", trusted, "198.51.100.4"},
        {"later lines are read", {"198.51.100.4", "10.0.0.5"}, "10.0.0.1", trusted, "198.51.100.4"},
        {"nearest untrusted hop",
         {"198.51.100.4, 203.0.113.9"},
         "10.0.0.1",
         trusted,
         "203.0.113.9"},
        {"damaged hop gives the peer", {"junk, 10.0.0.5"}, "10.0.0.1", trusted, "10.0.0.1"},
        {"all trusted gives the first", {"10.0.0.7", "10.0.0.5"}, "10.0.0.1", trusted, "10.0.0.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> headers;
        for (const char* l : c.lines) headers.emplace_back("X-Forwarded-For", l);
        const auto req = makeRequest(headers, c.peer);
        EXPECT_EQ(clientAddressFor(req, c.nets), c.want);
    }
}

TEST(MediaType, AcceptsJsonWithAnyParametersOnly) {
    // The type must match in full, whatever its letter case. Parameters are not compared with
    // expected values but must be well formed, so a name without a value or an unclosed quote is
    // refused, while a bare trailing semicolon passes.
    const std::pair<const char*, bool> cases[] = {
        {"application/json", true},
        {"APPLICATION/JSON; charset=UTF-8", true},
        {"application/json ; charset=\"utf-8\"", true},
        {"application/json;", true},
        {"text/plain", false},
        {"application/json-patch+json", false},
        {"", false},
        {"application/", false},
        {"application/json; charset", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json garbage", false},
    };
    for (const auto& [ct, ok] : cases) {
        SCOPED_TRACE(ct);
        EXPECT_EQ(isJsonMediaType(ct), ok);
    }
}

struct Named {
    std::string name;
};
base::Result<void> decodeJson(json::Reader& r, Named& n) {
    return json::decodeObject(r, {{"name", n.name}});
}

TEST(DecodeProxyJson, RefusesCrossSiteWrongTypeAndOversizedBodies) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string wantName;  // empty: decoding fails
    };
    // The padding alone is as long as the limit, so the whole body exceeds it. The JSON is
    // otherwise valid, which leaves its size as the only reason to refuse it.
    const std::string big = R"({"name":"x","pad":")" + std::string(kProxyBodyLimit, 'p') + "\"}";
    // Only the first JSON value is read: the text after the object in the same-site row does no
    // harm. The cross-site row has a valid type and body, so its header alone causes the refusal.
    const Case cases[] = {
        {"plain", {{"Content-Type", "application/json"}}, R"({"name":"a","other":1})", "a"},
        {"same-site",
         {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-site"}},
         R"({"name":"b"} trailing)",
         "b"},
        {"cross-site",
         {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
         R"({"name":"c"})",
         ""},
        {"text/plain", {{"Content-Type", "text/plain"}}, R"({"name":"d"})", ""},
        {"no content type", {}, R"({"name":"e"})", ""},
        {"empty body", {{"Content-Type", "application/json"}}, "", ""},
        {"over 128 KiB", {{"Content-Type", "application/json"}}, big, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = makeRequest(c.headers);
        req.setBody(c.body);
        Named target;
        auto r = runSync(decodeProxyJSON(req, target));
        EXPECT_EQ(r.has_value(), !c.wantName.empty());
        // Also checks that a refused body leaves the target as it was; the oversized one holds the
        // name "x", which must not arrive.
        EXPECT_EQ(target.name, c.wantName);
    }
}

TEST(SessionCookie, ReadsOnlyTheAuthSessionCookie) {
    // The cookie name must match exactly, and quotes around the value are removed. A backslash is
    // not allowed in a cookie value, so that cookie is skipped and the search goes on to the next
    // one of the same name.
    const std::tuple<const char*, std::vector<std::pair<std::string, std::string>>, const char*>
        cases[] = {
            {"none", {}, ""},
            {"plain", {{"Cookie", "a=1; auth_session=tok123; b=2"}}, "tok123"},
            {"quoted", {{"Cookie", "auth_session=\"tok\""}}, "tok"},
            {"second line", {{"Cookie", "a=1"}, {"Cookie", "auth_session=t2"}}, "t2"},
            {"empty value", {{"Cookie", "auth_session="}}, ""},
            {"similar name", {{"Cookie", "xauth_session=t; auth_sessionx=u"}}, ""},
            {"bearer header is ignored", {{"Authorization", "Bearer tok"}}, ""},
            {"damaged value skipped", {{"Cookie", "auth_session=a\\b; auth_session=ok"}}, "ok"},
        };
    for (const auto& [name, headers, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SessionToken(makeRequest(headers)), want);
    }
}

TEST(SessionCookie, ClearingDeletesBothCookiesOnce) {
    http::Headers h;
    // A cookie is deleted by sending it again, empty and with Max-Age=0. The last argument decides
    // whether Secure is added.
    ClearSessionCookies(h, "tessary_session", true);
    EXPECT_EQ(h.values("Set-Cookie"),
              (std::vector<std::string_view>{
                  "auth_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax",
                  "tessary_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"}));
    // With no second name, or one equal to the main cookie's, a single deletion line must come out
    // and not two.
    for (const char* legacy : {"", "auth_session"}) {
        http::Headers one;
        ClearSessionCookies(one, legacy, false);
        EXPECT_EQ(one.values("Set-Cookie"),
                  (std::vector<std::string_view>{
                      "auth_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
    }
}

TEST(Replies, VeyraRefusalsPassThroughAndOtherFailuresUseTheFallback) {
    // An error holding an APIError means the identity service answered and refused. One without
    // it, as in the second half, means the call itself failed.
    authclient::CallError refused{base::makeError("x"),
                                  authclient::APIError{422, "bad name", false}};
    auto res = writeVeyraError(refused, "could not create account");
    EXPECT_EQ(res.status, 422u);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, "{\"error\":\"bad name\",\"message\":\"bad name\"}\n");

    authclient::CallError down{base::makeError("authclient: call AuthServer: refused"), {}};
    // The inner error text describes the failed call and must not reach the client, who gets the
    // fallback text with a 500.
    res = writeVeyraError(down, "could not create account");
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body,
              "{\"error\":\"could not create account\",\"message\":\"could not create "
              "account\"}\n");

    // Only the exact lower-case value "cross-site" is refused; the differently cased spelling
    // passes.
    EXPECT_FALSE(refuseCrossSite(makeRequest({{"Sec-Fetch-Site", "same-origin"}})));
    EXPECT_FALSE(refuseCrossSite(makeRequest({{"Sec-Fetch-Site", "Cross-Site"}})));
    auto cross = refuseCrossSite(makeRequest({{"Sec-Fetch-Site", "cross-site"}}));
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403u);
}

// A store whose answers the test sets, counting the login-required reads.
class FakeStore : public ProxyStore {
public:
    // Counted before the failure check, so failed reads show up as well.
    int loginReads = 0;
    bool loginRequired = true;
    bool failLoginRead = false;

    // The setup methods give fixed answers because the tests below exercise only the login
    // requirement and the guards.
    asio::awaitable<base::Result<bool>> IsSetupClaimed() override { co_return true; }
    asio::awaitable<base::Result<bool>> LoginRequired() override {
        ++loginReads;
        if (failLoginRead) co_return base::makeError("store down");
        co_return loginRequired;
    }
    asio::awaitable<base::Result<void>> SetLoginRequired(bool value) override {
        loginRequired = value;
        co_return base::Result<void>{};
    }
    asio::awaitable<base::Result<bool>> TryClaimSetup() override { co_return true; }
    asio::awaitable<base::Result<void>> UnclaimSetup() override { co_return base::Result<void>{}; }
};

class ServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<Service> make(std::string_view url, std::vector<ServiceOption> extra = {}) {
        // The secret is read when make is called, so a test that wants another one must change the
        // member first. Services already built are not affected.
        extra.push_back(RequireSecret(secret));
        // The lambda shares the pointer and not the time itself, so a test that advances *now
        // moves the clock of services already built.
        extra.push_back(withClock([now = now] { return *now; }));
        return NewWithStore(store, "tessary_session", false, url, "wgkonni", extra);
    }

    // The status and body a guard chain ending in a 200 handler gives.
    http::Response guarded(Service& s,
                           bool manager,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Handler ok = [](http::Request& req) -> asio::awaitable<http::Response> {
            http::Response res;
            // The body names the user who got through: the id as text, or "none" if the context
            // holds no user.
            res.body = UserFromContext(req) ? UserFromContext(req)->text() : "none";
            co_return res;
        };
        // Optional is outermost because it has to find the user before the inner guards can judge
        // the request. The manager chain adds the role check inside Require.
        http::Handler chain = manager ? s.Optional(s.Require(s.RequireUserManager(ok)))
                                      : s.Optional(s.RequireIfLoginRequired(ok));
        auto req = makeRequest(std::move(headers));
        // The coroutine refers to the local chain and req, which is fine because runSync returns
        // only when it has finished.
        return runSync(chain(req));
    }

    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + 1000h);
    std::string secret = "s3cret";
};

TEST_F(ServiceTest, LoginRequiredIsCachedForTwoSecondsAndErrorsAreNot) {
    auto s = make("");
    EXPECT_TRUE(*runSync(s->LoginRequired()));
    // Changed directly in the fake and not through the Service, so the cached value is not
    // dropped.
    store->loginRequired = false;
    *now += 1999ms;
    EXPECT_TRUE(*runSync(s->LoginRequired()));
    EXPECT_EQ(store->loginReads, 1);
    *now += 1ms;
    // Now exactly 2000 ms have passed since the first read, so the cache has run out and the store
    // is asked a second time.
    EXPECT_FALSE(*runSync(s->LoginRequired()));
    EXPECT_EQ(store->loginReads, 2);

    // Saving a value forgets the cache at once.
    ASSERT_TRUE(runSync(s->SetLoginRequired(true)));
    EXPECT_TRUE(*runSync(s->LoginRequired()));
    // The saved value is not put into the cache: the next question reads the store for a third
    // time.
    EXPECT_EQ(store->loginReads, 3);

    *now += 5s;
    // The 5 s step has already outlived the cached value, so the store must be asked and its
    // failure shows.
    store->failLoginRead = true;
    EXPECT_FALSE(runSync(s->LoginRequired()));
    EXPECT_FALSE(runSync(s->LoginRequired()));
    // Two failing questions cost two reads, 3 + 2 = 5: an error is not remembered, nor is the old
    // value served in its place.
    EXPECT_EQ(store->loginReads, 5);
    store->failLoginRead = false;
    // The store answers again without the clock having moved, which shows that a failure does not
    // delay the next read.
    EXPECT_TRUE(*runSync(s->LoginRequired()));

    // With no store the answer falls back to login being required, and a change is refused because
    // there is nowhere to save it.
    auto storeless = NewWithStore(nullptr, "", false, "", "wgkonni");
    EXPECT_TRUE(*runSync(storeless->LoginRequired()));
    EXPECT_FALSE(runSync(storeless->SetLoginRequired(false)));
}

TEST_F(ServiceTest, DisabledAndNoLoginModesServeThePlaceholderToEveryGuard) {
    // Disabled mode has to work without a secret, so it is cleared before the service is built.
    secret.clear();
    auto disabled = make("", {Disabled()});
    EXPECT_FALSE(disabled->enabled());
    for (bool manager : {false, true}) {
        const auto res = guarded(*disabled, manager);
        EXPECT_EQ(res.status, 200u);
        // "0" is the id of the placeholder administrator, which passes the manager guard too.
        EXPECT_EQ(res.body, "0");
    }
    // The disabled mode is decided before the store's setting is looked at.
    EXPECT_EQ(store->loginReads, 0);

    secret = "s3cret";
    store->loginRequired = false;
    wgk::testing::FakeIdentity veyra;
    auto open = make(veyra.url());
    // The session cookie is ignored when no login is required, so the identity service gets no
    // request.
    EXPECT_EQ(guarded(*open, true, {{"Cookie", "auth_session=abc"}}).body, "0");
    EXPECT_TRUE(veyra.requests().empty());
}

TEST_F(ServiceTest, ConnectedGuardsAskVeyraAboutTheSessionCookie) {
    wgk::testing::FakeIdentity veyra;
    auto s = make(veyra.url());

    // No cookie: anonymous, and Veyra is not asked.
    auto res = guarded(*s, false);
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.body,
              "{\"error\":\"authentication required\",\"message\":\"authentication required\"}\n");
    EXPECT_TRUE(veyra.requests().empty());

    // The capital A matters: this role signs in like any other but does not grant user management,
    // which the 403 below relies on.
    veyra.answer("GET /api/me",
                 wgk::testing::jsonAnswer(200,
                                          R"({"user":{"id":7,"email":"a@b.c",)"
                                          R"("role":"Admin"}})"));
    res = guarded(*s, false, {{"Cookie", "auth_session=tok"}});
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "7");
    ASSERT_EQ(veyra.requests().size(), 1u);
    // The token arrives in a cookie but goes on to the identity service as a bearer header.
    EXPECT_EQ(veyra.requests()[0].header("Authorization"), "Bearer tok");

    res = guarded(*s, true, {{"Cookie", "auth_session=tok"}});
    // The user is known but lacks the role, hence 403 and not the 401 of an anonymous caller.
    EXPECT_EQ(res.status, 403u);
    EXPECT_NE(res.body.find("administrator access required"), std::string::npos);

    veyra.answer("GET /api/me",
                 wgk::testing::jsonAnswer(200, R"({"user":{"id":8,"role":"superadmin"}})"));
    EXPECT_EQ(guarded(*s, true, {{"Cookie", "auth_session=tok"}}).body, "8");

    // An unknown session is anonymous; any other refusal is an error.
    veyra.answer("GET /api/me", wgk::testing::jsonAnswer(401, R"({"error":"expired"})"));
    EXPECT_EQ(guarded(*s, false, {{"Cookie", "auth_session=tok"}}).status, 401u);
    // A 503 says nothing about the session, so it must not be taken for a signed-out user.
    veyra.answer("GET /api/me", wgk::testing::jsonAnswer(503, R"({"error":"busy"})"));
    res = guarded(*s, false, {{"Cookie", "auth_session=tok"}});
    EXPECT_EQ(res.status, 500u);
    EXPECT_NE(res.body.find(std::string(kErrVeyraUnavailable)), std::string::npos);
}

TEST_F(ServiceTest, PendingModeAndMissingSecretFailClosed) {
    // An empty URL leaves authentication enabled with no identity service to ask.
    auto pending = make("");
    EXPECT_TRUE(pending->enabled());
    EXPECT_EQ(guarded(*pending, false).status, 401u);
    // Without a cookie there is nothing to look up and the caller is simply anonymous. A cookie
    // that cannot be checked is an error instead.
    EXPECT_EQ(guarded(*pending, false, {{"Cookie", "auth_session=tok"}}).status, 500u);

    secret.clear();
    wgk::testing::FakeIdentity veyra;
    auto noSecret = make(veyra.url());
    auto req = makeRequest();
    // The missing secret is reported even for a request without a cookie, so the guard below
    // answers 500 where an anonymous caller would otherwise get 401.
    auto user = runSync(noSecret->CurrentUser(req));
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), kErrSecretNotSet);
    EXPECT_EQ(guarded(*noSecret, false).status, 500u);
    // A secret of spaces counts as missing. The service is built anew in the next line because
    // make reads the secret at that moment.
    secret = "  ";
    EXPECT_FALSE(runSync(make(veyra.url())->CurrentUser(req)));
}

}  // namespace
}  // namespace wgk::auth
