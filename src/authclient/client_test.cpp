/*
 * Exercises Client over HTTP against FakeIdentity, a local server that a test scripts and then
 * inspects. A test gives a route its answer, drives the client coroutine to its end with runSync,
 * and checks the Result, the request that the fake recorded, or both. Message prefixes tell the
 * stages of failure apart: building the request, calling the server, decoding the reply, or a
 * refusal by the server, and only a refusal is expected to satisfy asApiError. Recorded requests
 * pile up in the fake until clearRequests, so a check that counts them must start from a known
 * state.
 */
#include "authclient/client.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/testing/run_sync.hpp"
#include "base/testing/wait.hpp"
#include "support/fake_identity.hpp"

namespace wgk::authclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeIdentity;
using testing::jsonAnswer;

using base::testing::runSync;

// googletest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class ClientTest : public ::testing::Test {
protected:
    // Must stay declared before client, whose initializer reads fake.url(). Members are destroyed
    // in reverse order, so the client also goes away while its server still exists.
    FakeIdentity fake;
    // The padding and capitals are test input: the operations table expects "wgkonni" on the wire.
    std::unique_ptr<Client> client = Client::New(fake.url(), {WithProjectKey("  WGKonni ")});
    Context ctx = WithClientIP({}, " 203.0.113.9 ");

    // Returns the single recorded request. The list is stored in requests_ so that the reference
    // outlives the call, but the next call replaces the list and invalidates references handed out
    // before.
    const testing::FakeRequest& onlyRequest() {
        requests_ = fake.requests();
        EXPECT_EQ(requests_.size(), 1u);
        // EXPECT_EQ records a mismatch and carries on, so an empty list needs this throw: front()
        // on an empty vector is undefined.
        if (requests_.empty()) throw std::runtime_error("no request reached the fake");
        return requests_.front();
    }

private:
    std::vector<testing::FakeRequest> requests_;
};

// The shared user reply. Its "veyra_extra" member is one that expectAnn does not look for, so the
// tests also show that an additional member does not make decoding fail.
const char* kUser = R"({"user":{"id":7,"username":"ann","email":"ann@example.com",)"
                    R"("role":"admin","totp_enabled":true,"veyra_extra":1}})";

// Holds the values of kUser, so the two must change together. It uses EXPECT rather than ASSERT,
// which lets one run report several wrong fields.
void expectAnn(const PublicUser& u) {
    EXPECT_EQ(u.id, 7);
    EXPECT_EQ(u.username, "ann");
    EXPECT_EQ(u.email, "ann@example.com");
    EXPECT_EQ(u.role, "admin");
    EXPECT_TRUE(u.totpEnabled);
}

TEST_F(ClientTest, EveryOperationSendsItsRequestAndReadsItsResult) {
    // One row per client call. The route does double duty: it selects the scripted answer and is
    // compared with the method and target that arrived.
    struct Case {
        const char* name;
        std::string route;
        FakeAnswer answer;
        std::function<asio::awaitable<void>(Client&, Context)> run;
        std::string wantAuthorization;  // "" when no token is sent
        // nullopt means that neither a body nor a Content-Type header may be sent, which is
        // stricter than an empty string would be.
        std::optional<std::string> wantBody;
    };
    // The lambdas capture nothing, so their coroutines depend on their parameters alone: the
    // Context is taken by value and the Client belongs to the fixture, which outlives the run.
    const std::vector<Case> cases = {
        {"SetupStatus",
         "GET /api/setup-status",
         jsonAnswer(200, R"({"setup_required":true})"),
         [](Client& c, Context x) -> asio::awaitable<void> {
             auto r = co_await c.SetupStatus(x);
             // r says that the call succeeded, *r is the setup_required flag from the reply;
             // checking r alone would accept a wrong flag.
             EXPECT_TRUE(r && *r);
         },
         "",
         std::nullopt},
        {"Register",
         "POST /api/register",
         jsonAnswer(201, kUser),
         [](Client& c, Context x) -> asio::awaitable<void> {
             auto r = co_await c.Register(x, "ann", "ann@example.com", "pw\"<secret>");
             EXPECT_TRUE(r);
             if (r) expectAnn(r->user);
         },
         "",
         R"({"username":"ann","email":"ann@example.com","password":"pw\"\u003csecret\u003e"})"},
        {"Register sends empty members",
         "POST /api/register",
         jsonAnswer(200, kUser),
         [](Client& c, Context x) -> asio::awaitable<void> {
             // Register sends empty strings as members, unlike the managed-user calls below, which
             // leave empty text members out.
             EXPECT_TRUE(co_await c.Register(x, "", "", ""));
         },
         "",
         R"({"username":"","email":"","password":""})"},
        {"Login without code",
         "POST /api/login",
         jsonAnswer(200, kUser),
         [](Client& c, Context x) -> asio::awaitable<void> {
             // An empty code must leave "totp_token" out of the body altogether, not send it as an
             // empty string.
             auto r = co_await c.Login(x, "ann", "pw", "");
             EXPECT_TRUE(r);
             if (r) expectAnn(r->user);
         },
         "",
         R"({"username_or_email":"ann","password":"pw"})"},
        {"Login with code",
         "POST /api/login",
         jsonAnswer(200, kUser),
         [](Client& c, Context x) -> asio::awaitable<void> {
             EXPECT_TRUE(co_await c.Login(x, "ann@example.com", "pw", "123456"));
         },
         "",
         R"({"username_or_email":"ann@example.com","password":"pw","totp_token":"123456"})"},
        {"Logout",
         "POST /api/logout",
         FakeAnswer{200, "", {}, "not json, never read", 0ms},
         [](Client& c, Context x) -> asio::awaitable<void> {
             // The reply body is not JSON, so the call succeeds only if it skips decoding. The
             // answer has no Set-Cookie header, hence the empty list.
             auto r = co_await c.Logout(x, "tok-1");
             EXPECT_TRUE(r && r->empty());
         },
         "Bearer tok-1",
         std::nullopt},
        {"Me",
         "GET /api/me",
         jsonAnswer(200, kUser),
         [](Client& c, Context x) -> asio::awaitable<void> {
             auto r = co_await c.Me(x, "tok-1");
             EXPECT_TRUE(r);
             if (r) expectAnn(*r);
         },
         "Bearer tok-1",
         std::nullopt},
        {"TOTPEnable",
         "POST /api/totp/enable",
         jsonAnswer(200,
                    R"({"secret":"JBSWY3DP","otpauth_url":"otpauth://totp/x","enabled":false})"),
         [](Client& c, Context x) -> asio::awaitable<void> {
             auto r = co_await c.TOTPEnable(x, "tok-1");
             EXPECT_TRUE(r);
             // ASSERT macros contain a plain return, which a coroutine may not use. An EXPECT
             // followed by co_return stops the case before a failed result is dereferenced.
             if (!r) co_return;
             EXPECT_EQ(r->secret, "JBSWY3DP");
             EXPECT_EQ(r->otpAuthUrl, "otpauth://totp/x");
             EXPECT_FALSE(r->enabled);
         },
         "Bearer tok-1",
         std::nullopt},
        {"TOTPVerify",
         "POST /api/totp/verify",
         jsonAnswer(200, "{}"),
         [](Client& c, Context x) -> asio::awaitable<void> {
             EXPECT_TRUE(co_await c.TOTPVerify(x, "tok-1", "654321"));
         },
         "Bearer tok-1",
         R"({"token":"654321"})"},
        {"TOTPDisable",
         "POST /api/totp/disable",
         FakeAnswer{204, "", {}, "", 0ms},
         [](Client& c, Context x) -> asio::awaitable<void> {
             // The code travels as text, so the leading zeros of "000111" survive. A 204 with no
             // body counts as success here.
             EXPECT_TRUE(co_await c.TOTPDisable(x, "tok-1", "000111"));
         },
         "Bearer tok-1",
         R"({"token":"000111"})"},
        {"ListManagedUsers",
         "GET /api/admin/users",
         jsonAnswer(200,
                    R"({"users":[{"id":1,"username":"a","email":"a@x","role":"user",)"
                    R"("created_at":"2024-05-06T07:08:09.500+02:00"},{"id":2}]})"),
         [](Client& c, Context x) -> asio::awaitable<void> {
             auto r = co_await c.ListManagedUsers(x, "tok-1");
             EXPECT_TRUE(r);
             if (!r) co_return;
             EXPECT_EQ(r->size(), 2u);
             // The indexing below needs two elements, and the EXPECT above does not stop the case
             // when the count is wrong.
             if (r->size() != 2) co_return;
             EXPECT_EQ((*r)[0].id, 1);
             EXPECT_EQ((*r)[0].role, "user");
             // The text is kept exactly as received, while the parts are also read out: ".500" has
             // 3 fraction digits and "+02:00" is 2 * 60 = 120 minutes.
             EXPECT_EQ((*r)[0].createdAt.text, "2024-05-06T07:08:09.500+02:00");
             EXPECT_EQ((*r)[0].createdAt.fractionDigits, 3);
             EXPECT_EQ((*r)[0].createdAt.offsetMinutes, 120);
             EXPECT_EQ((*r)[1].id, 2);
             // The second user carries nothing but an id; a missing created_at must give an empty
             // time rather than a decode error.
             EXPECT_TRUE((*r)[1].createdAt.empty());
         },
         "Bearer tok-1",
         std::nullopt},
        {"CreateManagedUser",
         "POST /api/admin/users",
         jsonAnswer(201,
                    R"({"user":{"id":9,"username":"bob","role":"user",)"
                    R"("created_at":"2024-05-06T07:08:09Z"}})"),
         [](Client& c, Context x) -> asio::awaitable<void> {
             // Locals, not braced temporaries: GCC 12 destroys those twice inside co_await.
             ManagedUserInput in{"bob", "", "pw", "user"};
             // The empty email does not appear in the expected body, so the server sees it as
             // absent instead of blank.
             auto r = co_await c.CreateManagedUser(x, "tok-1", std::move(in));
             EXPECT_TRUE(r);
             if (!r) co_return;
             EXPECT_EQ(r->id, 9);
             EXPECT_EQ(r->username, "bob");
             EXPECT_TRUE(r->createdAt.zulu);
         },
         "Bearer tok-1",
         R"({"username":"bob","password":"pw","role":"user"})"},
        {"UpdateManagedUser without role",
         "PUT /api/admin/users/42",
         jsonAnswer(200, "{}"),
         [](Client& c, Context x) -> asio::awaitable<void> {
             // The last initializer is the role, where unset and empty differ: {} here keeps
             // "role" out of the body, while "" in the next case sends it as an empty string.
             ManagedUserInput in{"", "new@x", "", {}};
             EXPECT_TRUE(co_await c.UpdateManagedUser(x, "tok-1", 42, std::move(in)));
         },
         "Bearer tok-1",
         R"({"email":"new@x"})"},
        {"UpdateManagedUser with empty role",
         "PUT /api/admin/users/42",
         jsonAnswer(200, "{}"),
         [](Client& c, Context x) -> asio::awaitable<void> {
             // With three empty text members and a role set to "", the body shrinks to the role
             // alone.
             ManagedUserInput in{"", "", "", ""};
             EXPECT_TRUE(co_await c.UpdateManagedUser(x, "tok-1", 42, std::move(in)));
         },
         "Bearer tok-1",
         R"({"role":""})"},
        {"DeleteManagedUser",
         "DELETE /api/admin/users/-3",
         FakeAnswer{204, "", {}, "", 0ms},
         [](Client& c, Context x) -> asio::awaitable<void> {
             // A negative id shows that the number goes into the path in signed decimal, with no
             // range check on the client side.
             EXPECT_TRUE(co_await c.DeleteManagedUser(x, "tok-1", -3));
         },
         "Bearer tok-1",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // onlyRequest demands exactly one entry, so the request of the previous row has to go
        // first.
        fake.clearRequests();
        // Some rows share a route with a different answer, such as the two Register rows with 201
        // and 200, so the answer is set just before each run.
        fake.answer(c.route, c.answer);
        runSync(c.run(*client, ctx));
        const auto& req = onlyRequest();
        EXPECT_EQ(req.method + " " + req.target, c.route);
        EXPECT_EQ(req.header("X-Project-Key"), "wgkonni");
        EXPECT_EQ(req.header("X-Forwarded-For"), "203.0.113.9");
        EXPECT_EQ(req.header("Authorization"), c.wantAuthorization);
        // Comparing the text with "" cannot tell a missing header from an empty one, so its
        // presence is checked separately.
        EXPECT_EQ(req.hasHeader("Authorization"), !c.wantAuthorization.empty());
        // The session token may travel in Authorization only, never as a cookie as well.
        EXPECT_FALSE(req.hasHeader("Cookie"));
        if (c.wantBody) {
            EXPECT_EQ(req.header("Content-Type"), "application/json");
            EXPECT_EQ(req.body, *c.wantBody);
        } else {
            EXPECT_FALSE(req.hasHeader("Content-Type"));
            EXPECT_EQ(req.body, "");
        }
    }
}

TEST_F(ClientTest, SessionOperationsReturnTheReplyCookies) {
    FakeAnswer login = jsonAnswer(200, kUser);
    login.headers.emplace_back("Set-Cookie",
                               "auth_session=s3cr3t; Path=/; Max-Age=86400; HttpOnly; "
                               "Secure; SameSite=Lax");
    // A space cannot stand in a cookie name, so this header must be skipped without failing the
    // login or disturbing its neighbours. That is why two cookies are expected from three headers.
    login.headers.emplace_back("Set-Cookie", "bad name=ignored");
    login.headers.emplace_back("Set-Cookie", "veyra_csrf=c1; Path=/api; SameSite=Strict");
    fake.answer("POST /api/login", login);
    FakeAnswer logout{200, "", {{"Set-Cookie", "auth_session=; Path=/; Max-Age=0"}}, "", 0ms};
    fake.answer("POST /api/logout", logout);

    auto session = runSync(client->Login(ctx, "ann", "pw", ""));
    // ASSERT rather than EXPECT, because the lines below dereference session.
    ASSERT_TRUE(session) << session.error().message();
    expectAnn(session->user);
    ASSERT_EQ(session->cookies.size(), 2u);
    const Cookie& c = session->cookies[0];
    EXPECT_EQ(c.name, "auth_session");
    EXPECT_EQ(c.value, "s3cr3t");
    EXPECT_EQ(c.maxAge, 86400);
    EXPECT_TRUE(c.httpOnly && c.secure);
    EXPECT_EQ(c.sameSite, SameSite::kLax);
    EXPECT_EQ(session->cookies[1].path, "/api");

    // ForwardCookies accepts this local type, so a sink needs no common base class, just an add
    // taking a header name and a value.
    struct Sink {
        std::vector<std::string> cookies;
        void add(std::string_view, std::string_view v) { cookies.emplace_back(v); }
    } sink;
    ForwardCookies(sink, session->cookies);
    // Cookies come out in the order received. The serializer writes attributes in its own fixed
    // order, which these inputs already follow, so the text matches what was sent.
    EXPECT_EQ(sink.cookies,
              (std::vector<std::string>{
                  "auth_session=s3cr3t; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax",
                  "veyra_csrf=c1; Path=/api; SameSite=Strict"}));

    auto cleared = runSync(client->Logout(ctx, "s3cr3t"));
    ASSERT_TRUE(cleared);
    ASSERT_EQ(cleared->size(), 1u);
    // Max-Age=0 must arrive as the number 0 and not as a missing value, since it is what tells a
    // browser to delete the cookie.
    EXPECT_EQ((*cleared)[0].maxAge, 0);
}

TEST_F(ClientTest, RefusalsBecomeApiErrors) {
    // Each answer must become an API error. wantMessage is the server's own "error" text when that
    // is a non-empty string, otherwise the status code and reason.
    struct Case {
        const char* name;
        FakeAnswer answer;
        int wantStatus;
        std::string wantMessage;
        bool wantTotp;
    };
    // A body without "error" forces the fallback message, and the unusual reason shows that the
    // text is taken from the reply, not from a fixed table.
    FakeAnswer custom = jsonAnswer(418, "{}");
    custom.reason = "Short And Stout";
    // 70000 spaces push the closing brace past 64 KiB (65536 bytes). The part that is read is then
    // incomplete JSON, so even the "error" text near its start is not used.
    FakeAnswer big =
        jsonAnswer(500, R"({"error":"hidden by the limit",)" + std::string(70000, ' ') + "}");
    const Case cases[] = {
        {"TOTP required",
         jsonAnswer(401, R"({"error":"two-factor code required","totp_required":true})"),
         401,
         "two-factor code required",
         true},
        {"not JSON",
         FakeAnswer{502, "", {}, "<html>upstream down</html>", 0ms},
         502,
         "502 Bad Gateway",
         false},
        {"empty error", jsonAnswer(403, R"({"error":""})"), 403, "403 Forbidden", false},
        {"wrong types", jsonAnswer(400, R"({"error":{"code":1}})"), 400, "400 Bad Request", false},
        {"reason from the status line", custom, 418, "418 Short And Stout", false},
        {"body past 64 KiB", big, 500, "500 Internal Server Error", false},
        {"redirect is a refusal when not followed to a 2xx",
         FakeAnswer{304, "", {}, "", 0ms},
         304,
         "304 Not Modified",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.answer("GET /api/me", c.answer);
        auto r = runSync(client->Me(ctx, "tok"));
        ASSERT_FALSE(r);
        const auto api = asApiError(r.error());
        ASSERT_TRUE(api) << r.error().message();
        EXPECT_EQ(api->statusCode, c.wantStatus);
        EXPECT_EQ(api->message, c.wantMessage);
        EXPECT_EQ(api->totpRequired, c.wantTotp);
        // The full text adds a prefix and the status to the message, as in "authclient: authserver
        // responded 401: two-factor code required".
        EXPECT_EQ(r.error().message(),
                  "authclient: authserver responded " + std::to_string(c.wantStatus) + ": " +
                      c.wantMessage);
    }
}

TEST_F(ClientTest, UnreadableSuccessIsADecodeError) {
    struct Case {
        const char* name;
        std::string body;
    };
    // In the last row 1 << 20 is 1048576 letters, and the JSON in front of them moves the closing
    // quote past the limit, so the string is cut while still open.
    const Case cases[] = {
        {"not JSON", "<html>"},
        {"empty", ""},
        {"id as text", R"({"user":{"id":"7"}})"},
        {"value still open at 1 MiB",
         R"({"user":{"username":")" + std::string(1 << 20, 'a') + "\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.answer("GET /api/me", jsonAnswer(200, c.body));
        auto r = runSync(client->Me(ctx, "tok"));
        ASSERT_FALSE(r);
        // The server answered 200, so this must not look like a refusal even though the call
        // failed.
        EXPECT_FALSE(asApiError(r.error()));
        EXPECT_TRUE(r.error().message().starts_with("authclient: decode AuthServer response: "))
            << r.error().message();
    }

    // Only the first value counts, so what follows it past the limit is never needed.
    fake.answer("GET /api/me", jsonAnswer(200, std::string(kUser) + std::string(2 << 20, ' ')));
    auto r = runSync(client->Me(ctx, "tok"));
    ASSERT_TRUE(r) << r.error().message();
    expectAnn(*r);
}

TEST_F(ClientTest, ForwardsOnlyACanonicalClientAddress) {
    struct Case {
        std::string_view address;
        std::string want;  // "" when no header is sent
    };
    // Surrounding blanks are trimmed, an IPv4-mapped address becomes plain IPv4, and IPv6 is
    // lower-cased and shortened. An address with a zone, a host name and an empty string yield no
    // header, yet the request is still made.
    const Case cases[] = {
        {"  198.51.100.4\t", "198.51.100.4"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"fe80::1%eth0", ""},
        {"proxy.example", ""},
        {"", ""},
    };
    fake.answer("GET /api/setup-status", jsonAnswer(200, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        fake.clearRequests();
        // This checks that the call succeeded, not the flag: the reply "{}" has no setup_required,
        // and the flag is left unchecked.
        ASSERT_TRUE(runSync(client->SetupStatus(WithClientIP({}, c.address))));
        const auto& req = onlyRequest();
        EXPECT_EQ(req.header("X-Forwarded-For"), c.want);
        EXPECT_EQ(req.hasHeader("X-Forwarded-For"), !c.want.empty());
    }
}

TEST_F(ClientTest, RefusesToBuildUnsafeRequests) {
    fake.answer("GET /api/me", jsonAnswer(200, kUser));
    // Written out as is, the line break in this token would end the Authorization line and start a
    // header of its own.
    auto injected = runSync(client->Me(ctx, "tok\r\nX-Admin: yes"));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(),
              R"(authclient: build request: invalid header value for "Authorization")");

    // The byte 0xff cannot occur in UTF-8, so no valid JSON string can carry it. The message names
    // the member but does not repeat its value.
    auto badUtf8 = runSync(client->Register(ctx, "ann", "a@x", "pw\xff"));
    ASSERT_FALSE(badUtf8);
    EXPECT_EQ(badUtf8.error().message(),
              R"(authclient: encode request body: member "password": invalid UTF-8)");

    // New hands back a client even for this URL; the error appears only when a call tries to build
    // its request.
    auto spaced = Client::New("http://exa mple.com");
    auto badUrl = runSync(spaced->Me(ctx, "tok"));
    ASSERT_FALSE(badUrl);
    EXPECT_TRUE(badUrl.error().message().starts_with("authclient: build request: "))
        << badUrl.error().message();

    // The first two calls were aimed at this fake, so an empty list proves that they stopped
    // before sending anything.
    EXPECT_TRUE(fake.requests().empty());
}

// Uses no fixture because it needs a client without an address and two servers to switch between.
TEST(ClientAddress, WorksOnlyOnceConfiguredAndFollowsSetBaseUrl) {
    FakeIdentity first;
    FakeIdentity second;
    first.answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":true})"));
    second.answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":false})"));

    auto client = Client::New("  ");
    EXPECT_EQ(client->baseURL(), "");
    auto pending = runSync(client->SetupStatus({}));
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message(), "authclient: client has no base URL");
    EXPECT_FALSE(asApiError(pending.error()));

    // Input with nothing left after trimming blanks and slashes is ignored rather than stored, so
    // the client stays unconfigured.
    for (std::string_view ignored : {"", "   ", "///"}) {
        client->SetBaseURL(ignored);
        EXPECT_EQ(client->baseURL(), "");
    }

    // Blanks and the trailing slash are removed, so baseURL() equals the plain URL of the fake.
    client->SetBaseURL(" " + first.url() + "/ ");
    EXPECT_EQ(client->baseURL(), first.url());
    auto r1 = runSync(client->SetupStatus({}));
    ASSERT_TRUE(r1) << r1.error().message();
    EXPECT_TRUE(*r1);

    // The same rule once an address is set: blank input keeps the current one instead of clearing
    // it.
    client->SetBaseURL("///");
    EXPECT_EQ(client->baseURL(), first.url());

    // Without a scheme a loopback address gets plain HTTP.
    client->SetBaseURL("127.0.0.1:" + std::to_string(second.port()));
    EXPECT_EQ(client->baseURL(), second.url());
    auto r2 = runSync(client->SetupStatus({}));
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_FALSE(*r2);
    // One request each shows that a call after the switch goes to the new server only.
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_FALSE(second.requests()[0].hasHeader("X-Project-Key"));
}

TEST_F(ClientTest, UnreachableServiceIsACallError) {
    // The inner scope destroys the fake but keeps its port number, which leaves an address where
    // nothing is expected to listen.
    int closedPort = 0;
    {
        FakeIdentity gone;
        closedPort = gone.port();
    }
    auto unreachable = Client::New("http://127.0.0.1:" + std::to_string(closedPort));
    auto r = runSync(unreachable->Me(ctx, "tok"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(asApiError(r.error()));
    EXPECT_TRUE(r.error().message().starts_with("authclient: call AuthServer: "))
        << r.error().message();
    EXPECT_EQ(r.error().error.code(), base::Errc::kConnection);
}

TEST_F(ClientTest, GivesUpAfterFiveSeconds) {
    FakeAnswer slow = jsonAnswer(200, kUser);
    // The delay is longer than the client's limit of five seconds, so the reply cannot arrive
    // first.
    slow.delay = 6s;
    fake.answer("GET /api/me", slow);
    const auto start = std::chrono::steady_clock::now();
    auto r = runSync(client->Me(ctx, "tok"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("authclient: call AuthServer: "))
        << r.error().message();
    EXPECT_EQ(r.error().error.code(), base::Errc::kTimeout);
    // The lower bound leaves 100 ms of slack for timers. The upper one stays below the 6 s delay,
    // so a call that simply waited for the reply would fail.
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 5900ms);
}

TEST_F(ClientTest, CancellingTheCallerAbortsTheExchangeAtOnce) {
    FakeAnswer slow = jsonAnswer(200, kUser);
    // Three seconds lies above the 1 s bound checked at the end and below the client's own 5 s
    // limit, so neither the reply nor the timeout can be mistaken for the cancellation.
    slow.delay = 3s;
    fake.answer("GET /api/me", slow);

    // The exchange and its canceller must run side by side, so the test drives its own loop. One
    // thread runs both, which matters because a cancellation_signal is not thread-safe.
    asio::io_context io;
    asio::cancellation_signal cancel;
    // Stays empty unless the completion handler runs, which the first ASSERT after the loop
    // checks.
    std::optional<Result<PublicUser>> out;
    asio::co_spawn(io,
                   client->Me(ctx, "tok"),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, Result<PublicUser> r) {
                                                    // Rethrowing from the handler carries the exception
                                                    // out of io.run() and into the test.
                                                    if (e) std::rethrow_exception(e);
                                                    out.emplace(std::move(r));
                                                }));
    // The caller leaves once the fake holds the request, in the middle of the exchange.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(io);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (fake.requests().empty()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ADD_FAILURE() << "waited 5 s for the request to reach the fake";
                    // Leaves the loop but still reaches emit below, so the exchange is cancelled
                    // even after this failure.
                    break;
                }
                pause.expires_after(base::testing::kWaitPause);
                co_await pause.async_wait(asio::use_awaitable);
            }
            cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    io.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_TRUE(out->error().message().starts_with("authclient: call AuthServer: "))
        << out->error().message();
    // A timeout carries the same message prefix, so the error itself has to say that it was a
    // cancellation.
    EXPECT_TRUE(out->error().error.isCancelled());
    EXPECT_LT(elapsed, 1s);

    // The client stays usable.
    fake.answer("GET /api/me", jsonAnswer(200, kUser));
    // Same client, new exchange: the aborted one must not leave it with a broken connection or
    // state.
    auto again = runSync(client->Me(ctx, "tok"));
    ASSERT_TRUE(again) << again.error().message();
}

TEST_F(ClientTest, RunsExchangesConcurrentlyOnReusedConnections) {
    FakeAnswer slowish = jsonAnswer(200, kUser);
    // One after another, 16 calls of 300 ms would take 4.8 s, so the 2 s bound below holds only if
    // they overlap.
    slowish.delay = 300ms;
    fake.answer("GET /api/me", slowish);

    asio::io_context io;
    // A plain int is enough because the handlers all run on the one thread inside io.run().
    int succeeded = 0;
    for (int i = 0; i < 16; ++i) {
        asio::co_spawn(io, client->Me(ctx, "tok"), [&](std::exception_ptr e, Result<PublicUser> r) {
            if (e) std::rethrow_exception(e);
            if (r) ++succeeded;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_EQ(succeeded, 16);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    fake.answer("GET /api/me", jsonAnswer(200, kUser));
    fake.clearRequests();
    // The two calls follow each other, so the second can take over the connection that the first
    // has finished with.
    ASSERT_TRUE(runSync(client->Me(ctx, "tok")));
    ASSERT_TRUE(runSync(client->Me(ctx, "tok")));
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

}  // namespace
}  // namespace wgk::authclient
