#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <strings.h>

#include "identity_fixture.hpp"
#include "server_fixture.hpp"
#include "support/fake_identity.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
namespace bjson = boost::json;

// Serves as Veyra's answer for the session lookup and for successful registers and logins, so the
// id is 7 whoever logs in. The server renames fields on the way out: "totp_enabled" comes back as
// "mfaEnabled", and the role "admin" yields "canManageUsers":true.
const char* kUserJson =
    R"({"user":{"id":7,"username":"alice","email":"alice@example.com","role":"admin",)"
    R"("totp_enabled":false}})";

// Collects values in reply order and keeps duplicates, because a reply may carry several
// Set-Cookie headers and the tests compare the whole list. Names match without regard to case, as
// HTTP header names do; no match gives an empty vector.
std::vector<std::string> headerValues(const HttpReply& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
}

// Throws when the body is not JSON or not an object, which fails the calling test with an
// exception instead of a failed comparison.
bjson::object object(const HttpReply& r) {
    return bjson::parse(r.body).as_object();
}

// Each test speaks from its own client addresses (the loopback peer is a trusted proxy), so
// the per-client limits of one test never reach another.
std::string freshClient() {
    static std::atomic<int> next{1};
    const int n = next++;
    return "198.51." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// Compares the path without its query: "/api/me?x=1" counts as "/api/me". Without a '?', find
// returns npos and substr keeps the whole target.
int countRequests(const FakeIdentity& veyra, const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : veyra.requests()) {
        if (r.method == method && r.target.substr(0, r.target.find('?')) == path) ++n;
    }
    return n;
}

// Returns copies of the recorded requests so that a test can look into headers and bodies. Unlike
// countRequests it compares the full target, so a request with a query string would not match, and
// it ignores the method.
std::vector<FakeRequest> requestsTo(const FakeIdentity& veyra, const std::string& path) {
    std::vector<FakeRequest> out;
    for (const auto& r : veyra.requests()) {
        if (r.target == path) out.push_back(r);
    }
    return out;
}

// Gives every test a signed-in user by default: a request with a session cookie resolves to the
// user in kUserJson unless the test scripts another answer for "GET /api/me".
class AuthConnected : public IdentityConnected {
protected:
    void SetUp() override {
        veyra().clearRequests();
        veyra().answer("GET /api/me", jsonAnswer(200, kUserJson));
    }
};

// Adds one Set-Cookie header per cookie, in the given order, instead of joining them. The answer
// is taken by value, so the caller's copy stays as it was.
FakeAnswer withCookies(FakeAnswer a, std::vector<std::string> cookies) {
    for (auto& c : cookies) a.headers.emplace_back("Set-Cookie", std::move(c));
    return a;
}

// Walks one setup through its states in order: open, refused because accounts exist, refused by
// the registration, created, then closed. The steps build on each other: the successful setup
// works only because both refusals before it gave the claim back.
TEST_F(AuthConnected, SetupIsClaimedOnceAndReleasedWhenVeyraRefuses) {
    const std::string client = freshClient();
    veyra().answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":true})"));

    auto status = sendFrom(server(), "GET", "/api/auth/status", client);
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(status.body,
              R"({"setupRequired":true,"authenticated":false,"authRequired":true,"user":null})"
              "\n");

    const std::string body =
        R"({"email":"  Alice@Example.COM ","username":" alice ","password":"correct horse"})";
    // Input is checked before anything is claimed or Veyra is asked.
    auto bad =
        sendFrom(server(), "POST", "/api/auth/setup", client, R"({"email":"a@b","password":"x"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(errorText(bad), "a username is required");
    // The body is the valid one, so the 400 comes from the text/plain content type and not from
    // the JSON itself.
    HttpCall plain{"POST",
                   server().url("/api/auth/setup"),
                   {"Content-Type: text/plain", "X-Forwarded-For: " + client},
                   body,
                   true};
    bad = httpCall(plain);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(errorText(bad), "invalid JSON body");
    // Neither bad request may have reached the registration call, since input is checked first.
    EXPECT_EQ(countRequests(veyra(), "POST", "/api/register"), 0);

    // Veyra already has accounts: the claim is released, so status keeps asking Veyra.
    veyra().answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":false})"));
    auto refused = sendFrom(server(), "POST", "/api/auth/setup", client, body);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(errorText(refused), "Setup has already been completed.");
    // Drops the requests made so far, so that the count below covers just the one status call.
    veyra().clearRequests();
    status = sendFrom(server(), "GET", "/api/auth/status", client);
    EXPECT_EQ(object(status).at("setupRequired"), false);
    // One lookup shows that the server asked Veyra again. Had the refused setup kept its claim,
    // the status would have been answered without asking, as it is at the end of this test.
    EXPECT_EQ(countRequests(veyra(), "GET", "/api/setup-status"), 1);

    // A refused registration passes Veyra's status and message on and releases the claim.
    veyra().answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":true})"));
    veyra().answer("POST /api/register", jsonAnswer(422, R"({"error":"username rejected"})"));
    auto rejected = sendFrom(server(), "POST", "/api/auth/setup", client, body);
    EXPECT_EQ(rejected.status, 422);
    EXPECT_EQ(errorText(rejected), "username rejected");

    // Starts an empty record, because the rejected attempt also reached "/api/register" and
    // exactly one request is expected below.
    veyra().clearRequests();
    veyra().answer("POST /api/register",
                   withCookies(jsonAnswer(201, kUserJson),
                               {"auth_session=s1; Path=/; HttpOnly; SameSite=Lax"}));
    auto created = sendFrom(server(), "POST", "/api/auth/setup", client, body);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.body,
              R"({"user":{"id":7,"email":"alice@example.com","username":"alice","role":"admin",)"
              R"("canManageUsers":true,"mfaEnabled":false}})"
              "\n");
    // The session cookie must reach the browser with its attributes untouched, and as the only
    // cookie.
    EXPECT_EQ(headerValues(created, "Set-Cookie"),
              std::vector<std::string>{"auth_session=s1; Path=/; HttpOnly; SameSite=Lax"});
    const auto registers = requestsTo(veyra(), "/api/register");
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0].header("X-Project-Key"), "wgkonni");
    // The server passes on the address it was given for the client, so Veyra sees the browser's
    // address and not the server's.
    EXPECT_EQ(registers[0].header("X-Forwarded-For"), client);
    const auto sent = bjson::parse(registers[0].body).as_object();
    EXPECT_EQ(sent.at("username"), "alice");
    EXPECT_EQ(sent.at("email"), "alice@example.com");
    EXPECT_EQ(sent.at("password"), "correct horse");

    // Claimed for good: a second setup is refused without asking Veyra.
    veyra().clearRequests();
    auto second = sendFrom(server(), "POST", "/api/auth/setup", client, body);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(errorText(second), "Setup has already been completed.");
    // The cookie value "s1" is what the server must present to Veyra as the bearer token, which
    // the last check of this test reads from the recorded "/api/me" request.
    status = sendFrom(server(), "GET", "/api/auth/status", client, "", {"Cookie: auth_session=s1"});
    EXPECT_EQ(status.body,
              R"({"setupRequired":false,"authenticated":true,"authRequired":true,"user":)"
              R"({"id":7,"email":"alice@example.com","username":"alice","role":"admin",)"
              R"("canManageUsers":true,"mfaEnabled":false}})"
              "\n");
    // Once setup has succeeded the server answers "setupRequired":false from its own knowledge, so
    // neither the status call nor the second setup may cause a lookup.
    EXPECT_EQ(countRequests(veyra(), "GET", "/api/setup-status"), 0);
    EXPECT_EQ(countRequests(veyra(), "POST", "/api/register"), 0);
    const auto me = requestsTo(veyra(), "/api/me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0].header("Authorization"), "Bearer s1");
}

// Covers the success path first, then the two-factor answer, then the mapping of other refusals,
// and last the input that is turned down before Veyra is involved.
TEST_F(AuthConnected, LoginForwardsTheSessionAndMapsVeyraRefusals) {
    const std::string client = freshClient();
    veyra().answer("POST /api/login",
                   withCookies(jsonAnswer(200, kUserJson),
                               {"auth_session=s2; Path=/; HttpOnly", "other=1; Path=/"}));
    // The identifier is trimmed but keeps its case, so "  Bob " arrives as "Bob", unlike the email
    // in setup, which is lowercased. The spaces around the password are part of it and must
    // survive.
    auto ok = sendFrom(server(),
                       "POST",
                       "/api/auth/login",
                       client,
                       R"({"identifier":"  Bob ","password":" pw ","totpToken":"123456"})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(object(ok).at("user").as_object().at("id"), 7);
    EXPECT_EQ(headerValues(ok, "Set-Cookie"),
              (std::vector<std::string>{"auth_session=s2; Path=/; HttpOnly", "other=1; Path=/"}));
    const auto logins = requestsTo(veyra(), "/api/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].header("X-Project-Key"), "wgkonni");
    EXPECT_EQ(logins[0].header("X-Forwarded-For"), client);
    // A login has no session yet, so the server must not send a bearer header along.
    EXPECT_FALSE(logins[0].hasHeader("Authorization"));
    const auto sent = bjson::parse(logins[0].body).as_object();
    EXPECT_EQ(sent.at("username_or_email"), "Bob");
    EXPECT_EQ(sent.at("password"), " pw ");
    EXPECT_EQ(sent.at("totp_token"), "123456");

    veyra().answer("POST /api/login",
                   jsonAnswer(401, R"({"error":"totp required","totp_required":true})"));
    // Uses "email" in place of "identifier"; both fields are accepted as the account name. The 401
    // with "totp_required" must turn into "mfaRequired", so that a client can tell a missing code
    // from a wrong password.
    auto mfa = sendFrom(server(),
                        "POST",
                        "/api/auth/login",
                        client,
                        R"({"email":"carol@example.com","password":"pw"})");
    EXPECT_EQ(mfa.status, 401);
    EXPECT_EQ(mfa.body,
              R"({"error":"Two-factor authentication code required.","mfaRequired":true})"
              "\n");

    struct Case {
        FakeAnswer answer;
        long status;
        std::string text;
    };
    // Three ways a refusal is worded: a plain 401 gets a fixed text that hides Veyra's own, a 403
    // passes Veyra's message on, and an answer with no body falls back to its status line, as in
    // "502 Bad Gateway".
    const Case cases[] = {
        {jsonAnswer(401, R"({"error":"bad password"})"), 401, "Invalid username or password."},
        {jsonAnswer(403, R"({"error":"account locked"})"), 403, "account locked"},
        {jsonAnswer(502, ""), 502, "502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        veyra().answer("POST /api/login", c.answer);
        auto r = sendFrom(server(),
                          "POST",
                          "/api/auth/login",
                          client,
                          R"({"identifier":"dave","password":"pw"})");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(errorText(r), c.text);
    }

    veyra().clearRequests();
    // A blank identifier with no password gets the same 401 as a wrong password, while a body that
    // is not JSON gets 400. The empty record at the end proves that both were decided without
    // Veyra.
    auto empty = sendFrom(server(), "POST", "/api/auth/login", client, R"({"identifier":" "})");
    EXPECT_EQ(empty.status, 401);
    EXPECT_EQ(errorText(empty), "Invalid username or password.");
    EXPECT_EQ(sendFrom(server(), "POST", "/api/auth/login", client, "not json").status, 400);
    EXPECT_TRUE(veyra().requests().empty());
}

// The failures are counted per account, not per client: every attempt comes from a fresh address,
// so the client limit can't be what refuses the eleventh.
TEST_F(AuthConnected, EleventhLoginForALockedAccountIsRefusedByTheGuard) {
    veyra().answer("POST /api/login", jsonAnswer(401, R"({"error":"bad password"})"));
    for (int i = 0; i < 10; ++i) {
        // Even rounds send "ERIN" as email and odd rounds "Erin" as identifier. All ten must count
        // for one account, whatever the field or the case. The closing brace is cut off below to
        // append the password.
        const std::string who = i % 2 ? R"({"identifier":"Erin"})" : R"({"email":"ERIN"})";
        auto r = sendFrom(server(),
                          "POST",
                          "/api/auth/login",
                          freshClient(),
                          who.substr(0, who.size() - 1) + R"(,"password":"wrong"})");
        ASSERT_EQ(r.status, 401) << i << r.body;
    }
    veyra().clearRequests();
    // Veyra would now accept the login, so a refusal can only come from the server's own guard.
    veyra().answer("POST /api/login", jsonAnswer(200, kUserJson));
    auto locked = sendFrom(server(),
                           "POST",
                           "/api/auth/login",
                           freshClient(),
                           R"({"identifier":"erin","password":"right"})");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(errorText(locked), "Too many attempts. Try again later.");
    const int retry = std::stoi(locked.header("Retry-After"));
    // The lock lasts up to 900 seconds. The lower bound leaves about 100 seconds for the time that
    // passes during the test.
    EXPECT_GT(retry, 800);
    EXPECT_LE(retry, 900);
    EXPECT_TRUE(veyra().requests().empty());

    // Another account can still log in, so the lock is tied to "erin" and does not close the
    // route.
    auto other = sendFrom(server(),
                          "POST",
                          "/api/auth/login",
                          freshClient(),
                          R"({"identifier":"frank","password":"right"})");
    EXPECT_EQ(other.status, 200);
}

TEST_F(AuthConnected, ThirtyFirstRequestOfAClientWithinAMinuteIsRefused) {
    const std::string client = freshClient();
    // Of the 30 requests, 10 are token regenerations (i = 0, 3, ... 27), refused with 401 for want
    // of a session, and 20 are setups with broken JSON, refused with 400. Failed requests use up
    // the budget too.
    for (int i = 0; i < 30; ++i) {
        // Setup and token regeneration share one budget.
        auto r = i % 3 == 0 ? sendFrom(server(), "POST", "/api/auth/token/regenerate", client)
                            : sendFrom(server(), "POST", "/api/auth/setup", client, "{");
        ASSERT_TRUE(r.status == 400 || r.status == 401) << i << " " << r.status;
    }
    // The 31st request has the same broken body as before, so a 429 in place of 400 shows that the
    // limit is applied ahead of the body check.
    auto refused = sendFrom(server(), "POST", "/api/auth/setup", client, "{");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    // The wait can't exceed the one-minute window and is at least one second, so a client is never
    // told to retry at once.
    const int retry = std::stoi(refused.header("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    // A new address gets the usual 400 again, so the budget belongs to the client and not to the
    // route.
    EXPECT_EQ(sendFrom(server(), "POST", "/api/auth/setup", freshClient(), "{").status, 400);
}

TEST_F(AuthConnected, LogoutEndsTheVeyraSessionAndClearsBothCookies) {
    const std::string client = freshClient();
    // Without a session there is nothing to end: the reply is 401 and carries no clearing cookies.
    auto anonymous = sendFrom(server(), "POST", "/api/auth/logout", client);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(errorText(anonymous), "authentication required");
    EXPECT_TRUE(headerValues(anonymous, "Set-Cookie").empty());

    // The session cookie is present, so the 403 is due to the Sec-Fetch-Site header alone. The
    // session must stay alive, hence no logout request to Veyra.
    auto cross = sendFrom(server(),
                          "POST",
                          "/api/auth/logout",
                          client,
                          "",
                          {"Cookie: auth_session=s3", "Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(cross.status, 403);
    EXPECT_EQ(errorText(cross), "cross-site request refused");
    EXPECT_EQ(countRequests(veyra(), "POST", "/api/logout"), 0);

    // An empty value with Max-Age=0 makes a browser drop the cookie at once. Path must match the
    // one the cookie was set with, or the browser keeps the old cookie.
    const std::vector<std::string> cleared = {
        "auth_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
        "tessary_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"};
    veyra().answer("POST /api/logout",
                   withCookies(jsonAnswer(200, "{}"), {"veyra_hint=gone; Path=/; Max-Age=0"}));
    auto out =
        sendFrom(server(), "POST", "/api/auth/logout", client, "", {"Cookie: auth_session=s3"});
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body, "{\"ok\":true}\n");
    // Veyra's own cookies come first and the two clearing cookies after them. The vectors are
    // compared element by element, so the order is part of the check.
    auto want = cleared;
    want.insert(want.begin(), "veyra_hint=gone; Path=/; Max-Age=0");
    EXPECT_EQ(headerValues(out, "Set-Cookie"), want);
    const auto logouts = requestsTo(veyra(), "/api/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer s3");

    // Veyra refusing the logout itself still ends the session here.
    veyra().answer("POST /api/logout", jsonAnswer(500, R"({"error":"oops"})"));
    // The fake now answers 500 and sends no cookie, so exactly the two clearing cookies remain in
    // the reply.
    out = sendFrom(server(), "POST", "/api/auth/logout", client, "", {"Cookie: auth_session=s3"});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(headerValues(out, "Set-Cookie"), cleared);
}

// The same cookie gives 200, 403, 401 and 500 in turn as the scripted "/api/me" answer changes, so
// the server must look the session up again and not reuse an earlier result.
TEST_F(AuthConnected, SessionGuardsStandInFrontOfTheBrowserRoutes) {
    const std::string client = freshClient();
    const std::vector<std::string> cookie = {"Cookie: auth_session=s4"};
    EXPECT_EQ(sendFrom(server(), "GET", "/api/tech-stack", client).status, 401);
    EXPECT_EQ(sendFrom(server(), "GET", "/web/data", client).status, 401);
    EXPECT_EQ(sendFrom(server(), "GET", "/api/auth/users", client).status, 401);
    EXPECT_EQ(sendFrom(server(), "GET", "/api/tech-stack", client, "", cookie).status, 200);

    // The role is "Admin" with a capital and the route refuses it, although the session itself is
    // valid. That makes this a 403 and not the 401 of a missing session.
    veyra().answer("GET /api/me", jsonAnswer(200, R"({"user":{"id":9,"role":"Admin"}})"));
    auto users = sendFrom(server(), "GET", "/api/auth/users", client, "", cookie);
    EXPECT_EQ(users.status, 403);
    EXPECT_EQ(errorText(users), "administrator access required");

    // A session Veyra no longer knows is anonymous; Veyra failing is an error.
    veyra().answer("GET /api/me", jsonAnswer(401, R"({"error":"expired"})"));
    // The two failures must stay apart: a 401 from Veyra means the user has to log in again,
    // whereas a 500 says nothing about the session and must not look like a logout.
    EXPECT_EQ(sendFrom(server(), "GET", "/api/tech-stack", client, "", cookie).status, 401);
    veyra().answer("GET /api/me", jsonAnswer(500, R"({"error":"down"})"));
    auto failed = sendFrom(server(), "GET", "/api/tech-stack", client, "", cookie);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(errorText(failed),
              "Unable to reach the authentication service. Please try again shortly.");
}

// This route is opened by a shared secret in a header, not by a session, so no request here
// carries a cookie.
TEST_F(AuthConnected, AccessRouteChecksTheSecretAndTheBody) {
    const std::string client = freshClient();
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string reply;
    };
    const std::string auth = std::string("X-Internal-Auth: ") + kSecret;
    // The first three cases have a valid body, so their 401 is due to the secret; the prefix case
    // shows that the first four characters are not enough. The next three pass the secret and fail
    // on the type: the string "false", a missing field and null are not booleans. The cross-site
    // case has a good secret and a good body and still gets the 400 of an invalid body.
    const Case cases[] = {
        {"no header",
         {},
         R"({"loginRequired":false})",
         401,
         "internal service authentication required"},
        {"wrong secret",
         {"X-Internal-Auth: nope"},
         R"({"loginRequired":false})",
         401,
         "internal service authentication required"},
        {"secret prefix",
         {std::string("X-Internal-Auth: ") + std::string(kSecret).substr(0, 4)},
         R"({"loginRequired":false})",
         401,
         "internal service authentication required"},
        {"string value",
         {auth},
         R"({"loginRequired":"false"})",
         400,
         "loginRequired must be a boolean"},
        {"missing", {auth}, R"({"other":true})", 400, "loginRequired must be a boolean"},
        {"null", {auth}, R"({"loginRequired":null})", 400, "loginRequired must be a boolean"},
        {"cross-site",
         {auth, "Sec-Fetch-Site: cross-site"},
         R"({"loginRequired":true})",
         400,
         "loginRequired must be a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sendFrom(server(), "PUT", "/api/auth/access/internal", client, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(errorText(r), c.reply);
    }
    auto ok = sendFrom(
        server(), "PUT", "/api/auth/access/internal", client, R"({"loginRequired":false})", {auth});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"loginRequired\":false}\n");
    // This server always requires login.
    veyra().answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":false})"));
    // The route above accepted and echoed false, yet the status must still report that login is
    // required.
    auto status = sendFrom(server(), "GET", "/api/auth/status", client);
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(object(status).at("authRequired"), true);
}

TEST_F(AuthConnected, HangingVeyraAnswersUnavailableAfterItsTimeLimit) {
    FakeAnswer slow = jsonAnswer(200, kUserJson);
    // The delay lies beyond the upper bound checked below, so the server has to give up by itself
    // and can't pass by simply waiting for the answer.
    slow.delay = 8s;
    veyra().answer("POST /api/login", slow);
    // The steady clock can't jump when the system time is changed, which would spoil the measured
    // span.
    const auto start = std::chrono::steady_clock::now();
    auto r = sendFrom(server(),
                      "POST",
                      "/api/auth/login",
                      freshClient(),
                      R"({"identifier":"gina","password":"pw"})");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorText(r),
              "Unable to reach the authentication service. Please try again shortly.");
    // The lower bound shows that the server did wait for Veyra, and the upper one that it stopped
    // before the answer was due at 8 seconds. The space between them absorbs a slow machine.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 7500ms);
}

// With authentication off, the server acts as if a fixed superadmin with id 0 were signed in. No
// Veyra address is configured, so the replies must come from the server itself.
TEST(AuthModes, DisabledServesThePlaceholderEverywhere) {
    RunningServer server(Env{{"AUTH_DISABLED", "true"}});
    EXPECT_NE(server.process().out().find("auth: DISABLED (AUTH_DISABLED=true)"),
              std::string::npos);
    const std::string admin =
        R"({"id":0,"email":"","username":"Admin","role":"superadmin","canManageUsers":true,)"
        R"("mfaEnabled":false})";
    auto status = sendFrom(server, "GET", "/api/auth/status", "");
    // Adjacent literals are joined before the +, so this compares against one string with the
    // placeholder user put in the middle.
    EXPECT_EQ(status.body,
              R"({"setupRequired":false,"authenticated":true,"authRequired":false,)"
              R"("user":)" +
                  admin + "}\n");
    // Neither reads its body.
    auto setup = sendFrom(server, "POST", "/api/auth/setup", "", "garbage");
    EXPECT_EQ(setup.status, 201);
    EXPECT_EQ(setup.body, "{\"user\":" + admin + "}\n");
    auto login = sendFrom(server, "POST", "/api/auth/login", "", "garbage");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "{\"user\":" + admin + "}\n");
    auto logout = sendFrom(server, "POST", "/api/auth/logout", "");
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, "{\"ok\":true}\n");
    // No session cookie is in use in this mode, so logout has none to clear.
    EXPECT_TRUE(headerValues(logout, "Set-Cookie").empty());
    EXPECT_EQ(sendFrom(server, "GET", "/api/tech-stack", "").status, 200);
}

// Two incomplete configurations are tried, and both must refuse requests instead of serving them
// without authentication. The fake is declared first so that it outlives the server that holds its
// address.
TEST(AuthModes, MissingSecretAndPendingModeFailClosed) {
    FakeIdentity veyra;
    veyra.answer("GET /api/me", jsonAnswer(200, kUserJson));
    {
        // Has an address for Veyra but no secret. The inner scope stops this server before the
        // next one starts.
        RunningServer noSecret(Env{{"VEYRA_URL", veyra.url()}});
        auto status = sendFrom(noSecret, "GET", "/api/auth/status", "");
        EXPECT_EQ(status.status, 500);
        EXPECT_EQ(errorText(status), "SECRET environment variable is not set.");
        // The status route names the missing variable, while logout answers with the general
        // message for an unreachable service.
        auto logout =
            sendFrom(noSecret, "POST", "/api/auth/logout", "", "", {"Cookie: auth_session=x"});
        EXPECT_EQ(logout.status, 500);
        EXPECT_EQ(errorText(logout),
                  "Unable to reach the authentication service. Please try again shortly.");
        // With no secret configured the route still refuses with 401, although the body is valid.
        auto access = sendFrom(noSecret,
                               "PUT",
                               "/api/auth/access/internal",
                               "",
                               R"({"loginRequired":true})",
                               {"X-Internal-Auth: "});
        EXPECT_EQ(access.status, 401);
    }
    // The reverse case: a secret is set but no address, so there is no service to ask.
    RunningServer pending(Env{{"SECRET", kSecret}});
    EXPECT_NE(pending.process().out().find("auth: PENDING (VEYRA_URL not set)"), std::string::npos);
    const std::string unavailable =
        "Unable to reach the authentication service. Please try again shortly.";
    auto status = sendFrom(pending, "GET", "/api/auth/status", "");
    EXPECT_EQ(status.status, 500);
    EXPECT_EQ(errorText(status), unavailable);
    auto login =
        sendFrom(pending, "POST", "/api/auth/login", "", R"({"identifier":"a","password":"b"})");
    EXPECT_EQ(login.status, 500);
    EXPECT_EQ(errorText(login), unavailable);
    // Without a cookie the request is plainly anonymous and gets 401. With one, the session would
    // have to be checked and can't be, so the answer is 500 and the cookie is not taken at its
    // word.
    EXPECT_EQ(sendFrom(pending, "GET", "/web/data", "").status, 401);
    EXPECT_EQ(sendFrom(pending, "GET", "/web/data", "", "", {"Cookie: auth_session=x"}).status,
              500);
    // The first server knew the fake's address, so an empty record shows that it refused before
    // contacting Veyra, even for the logout with a cookie.
    EXPECT_TRUE(veyra.requests().empty());
}

}  // namespace
}  // namespace wgk::testing
