/*
 * End-to-end checks of the account, second-factor and token routes and of the dashboard feed, made
 * over HTTP against a running server. In the connected tests a fake Veyra plays the identity
 * service: a test sets its answers, calls the server through send, then reads with requestsTo what
 * the server passed on, and clears the record where a later count must start at zero. The other
 * two fixtures start one server without login for the whole suite; WebFeed empties its tables
 * before each test. Database queries confirm stored state and recompute hashes apart from the
 * server's code.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api_client.hpp"
#include "identity_fixture.hpp"
#include "server_fixture.hpp"
#include "support/fake_identity.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
namespace bjson = boost::json;

const std::vector<std::string> kCookie = {"Cookie: auth_session=sess"};
const char* kUnreadableBody = "{not json";

// Builds Veyra's answer to GET /api/me, and so decides who the caller is: meJson(7, "user") signs
// in u7 without administrator rights. The e-mail address is the same for each id.
std::string meJson(int id, const std::string& role, bool totp = false) {
    return R"({"user":{"id":)" + std::to_string(id) + R"(,"username":"u)" + std::to_string(id) +
           R"(","email":"u@example.com","role":")" + role + R"(","totp_enabled":)" +
           (totp ? "true" : "false") + "}}";
}

bjson::value parse(const HttpReply& r) {
    return bjson::parse(r.body);
}

// Every test speaks from fresh client addresses (loopback is a trusted proxy), so the
// per-client limits of one test never reach another.
std::string freshClient() {
    static std::atomic<int> next{1};
    // The last part runs from 1 to 250 and so avoids 0 and 255: with n = 249 the address ends in
    // 0.250, and with n = 250 it ends in 1.1.
    const int n = next++;
    return "203.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// The session cookie is the default, so a test of an anonymous caller must pass {} for the
// headers. A bearer token given this way also replaces the cookie rather than joining it.
HttpReply send(RunningServer& server,
               const std::string& method,
               const std::string& path,
               const std::string& body = "",
               std::vector<std::string> headers = kCookie,
               const std::string& contentType = "application/json") {
    HttpCall c;
    c.method = method;
    c.url = server.url(path);
    c.headers = std::move(headers);
    c.headers.push_back("X-Forwarded-For: " + freshClient());
    // An empty body means no body and no Content-Type at all, not an empty JSON document.
    if (!body.empty()) {
        c.headers.push_back("Content-Type: " + contentType);
        c.body = body;
        c.sendBody = true;
    }
    return httpCall(c);
}

std::vector<FakeRequest> requestsTo(const FakeIdentity& veyra,
                                    const std::string& method,
                                    const std::string& path) {
    std::vector<FakeRequest> out;
    for (const auto& r : veyra.requests()) {
        // The query is cut off before comparing; without a '?' find gives npos and the whole
        // target is kept.
        if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
}

class AccountsConnected : public IdentityConnected {
protected:
    void SetUp() override {
        // Drops what earlier tests caused, so counts start at zero, and signs in as an
        // administrator until the test sets another answer.
        veyra().clearRequests();
        veyra().answer("GET /api/me", jsonAnswer(200, meJson(7, "admin")));
    }
};

TEST_F(AccountsConnected, CredentialsAreForAdministratorsAndAnswerTheRefreshedUser) {
    // The blank username and the empty password count as not given; the address has blanks and
    // capitals to show that it is trimmed and lowered.
    const std::string body = R"({"email":" New@Example.com ","username":"  ","password":""})";
    // Set before the refusals, so that a PUT sent by mistake would succeed and be seen in the
    // record.
    veyra().answer("PUT /api/admin/users/7", jsonAnswer(200, "{}"));

    veyra().answer("GET /api/me", jsonAnswer(200, meJson(7, "user")));
    auto refused = send(server(), "POST", "/api/auth/credentials", body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(errorText(refused),
              "Self-service profile editing is only available to administrator accounts; ask an "
              "administrator to update this account.");
    EXPECT_TRUE(requestsTo(veyra(), "PUT", "/api/admin/users/7").empty());

    // The address is required even when only the password is to change; nothing goes out.
    veyra().answer("GET /api/me", jsonAnswer(200, meJson(7, "superadmin")));
    auto invalid = send(server(), "POST", "/api/auth/credentials", R"({"password":"long enough"})");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(errorText(invalid), "a valid email is required");
    auto shortPassword =
        send(server(), "POST", "/api/auth/credentials", R"({"email":"a@b.c","password":"short"})");
    EXPECT_EQ(errorText(shortPassword), "Password must be at least 8 characters.");
    EXPECT_TRUE(requestsTo(veyra(), "PUT", "/api/admin/users/7").empty());

    veyra().answer("GET /api/me", jsonAnswer(200, meJson(7, "admin")));
    veyra().clearRequests();
    auto ok = send(server(), "POST", "/api/auth/credentials", body);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("Content-Type"), "application/json; charset=utf-8");
    // The address shown is the one from GET /api/me, which the fake leaves unchanged, and not the
    // one just sent; that proves the answer comes from Veyra's profile.
    EXPECT_EQ(ok.body,
              R"({"user":{"id":7,"email":"u@example.com","username":"u7","role":"admin",)"
              R"("canManageUsers":true,"mfaEnabled":false}})"
              "\n");
    // Only the normalised address is sent; the profile is read again after the change.
    const auto puts = requestsTo(veyra(), "PUT", "/api/admin/users/7");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(bjson::parse(puts[0].body), bjson::parse(R"({"email":"new@example.com"})"));
    EXPECT_EQ(puts[0].header("Authorization"), "Bearer sess");
    // One read finds the caller and the role, the second fetches the profile after the PUT.
    EXPECT_EQ(requestsTo(veyra(), "GET", "/api/me").size(), 2u);

    // A refusal by Veyra keeps its status and its text.
    veyra().answer("PUT /api/admin/users/7", jsonAnswer(409, R"({"error":"email taken"})"));
    auto taken = send(server(), "POST", "/api/auth/credentials", body);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(errorText(taken), "email taken");
}

// Role names match exactly: "Admin" with a capital is listed as a plain user. A time keeps its
// offset and loses trailing zeros of the fraction, .500 becoming .5, and an account without a time
// gets year 1.
TEST_F(AccountsConnected, ListingNormalisesRolesAndFormatsCreationTimes) {
    veyra().answer("GET /api/admin/users",
                   jsonAnswer(200,
                              R"({"users":[)"
                              R"({"id":1,"username":"a","email":"a@x","role":"Admin",)"
                              R"("created_at":"2024-01-02T03:04:05.500+02:00"},)"
                              R"({"id":2,"username":"b","email":"b@x","role":"superadmin",)"
                              R"("created_at":"2024-01-02T03:04:05Z"},)"
                              R"({"id":3,"username":"c","email":"c@x","role":"admin"}]})"));
    auto list = send(server(), "GET", "/api/auth/users");
    ASSERT_EQ(list.status, 200) << list.body;
    // Compared as text rather than parsed, so key order, time format and the final line feed are
    // covered too.
    EXPECT_EQ(list.body,
              R"([{"id":1,"username":"a","email":"a@x","role":"user",)"
              R"("createdAt":"2024-01-02T03:04:05.5+02:00"},)"
              R"({"id":2,"username":"b","email":"b@x","role":"superadmin",)"
              R"("createdAt":"2024-01-02T03:04:05Z"},)"
              R"({"id":3,"username":"c","email":"c@x","role":"admin",)"
              R"("createdAt":"0001-01-01T00:00:00Z"}])"
              "\n");

    veyra().answer("GET /api/admin/users", jsonAnswer(503, R"({"error":"maintenance"})"));
    auto down = send(server(), "GET", "/api/auth/users");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(errorText(down), "maintenance");
}

TEST_F(AccountsConnected, CreateSendsTheRoleOnlyWhenItHasText) {
    // Nine fraction digits and a negative offset must come back unchanged, so the time can't pass
    // through a coarser clock unit.
    const std::string created = R"({"user":{"id":12,"username":"new","email":"n@x","role":"user",)"
                                R"("created_at":"2025-06-01T10:00:00.123456789-03:00"}})";
    veyra().answer("POST /api/admin/users", jsonAnswer(201, created));
    auto r = send(server(),
                  "POST",
                  "/api/auth/users",
                  R"({"username":" new ","email":"n@x","password":"pw","role":"   "})");
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body,
              R"({"id":12,"username":"new","email":"n@x","role":"user",)"
              R"("createdAt":"2025-06-01T10:00:00.123456789-03:00"})"
              "\n");
    auto sent = requestsTo(veyra(), "POST", "/api/admin/users");
    ASSERT_EQ(sent.size(), 1u);
    // No local input rules here: Veyra validates what was sent.
    EXPECT_EQ(bjson::parse(sent[0].body),
              bjson::parse(R"({"username":" new ","email":"n@x","password":"pw"})"));

    // Without this the record would still hold the first POST and the size check would see two.
    veyra().clearRequests();
    r = send(server(), "POST", "/api/auth/users", R"({"username":"x","role":" admin "})");
    ASSERT_EQ(r.status, 201);
    sent = requestsTo(veyra(), "POST", "/api/admin/users");
    ASSERT_EQ(sent.size(), 1u);
    // Unlike the username above, the role is trimmed before it is sent.
    EXPECT_EQ(bjson::parse(sent[0].body).as_object().at("role"), "admin");

    auto bad = send(server(), "POST", "/api/auth/users", kUnreadableBody);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(errorText(bad), "invalid JSON body");
}

TEST_F(AccountsConnected, UpdateChecksTheIdFirstAndAnswersTheAccountAsListedAfterwards) {
    // Signs without digits, a fraction, hexadecimal and a number of twenty digits, beyond 64 bits,
    // are refused alike.
    for (const char* id : {"abc", "1.5", "+", "-", "0x1", "99999999999999999999"}) {
        auto r = send(server(), "PUT", std::string("/api/auth/users/") + id, "{}");
        EXPECT_EQ(r.status, 400) << id;
        EXPECT_EQ(errorText(r), "invalid user id") << id;
    }
    for (const auto& r : veyra().requests()) EXPECT_NE(r.method, "PUT") << r.target;

    veyra().answer("PUT /api/admin/users/5", jsonAnswer(200, "{}"));
    // The listing lacks id 5, so the change goes out and the answer is still 404: success is
    // judged by the account found afterwards. PATCH reaches Veyra as PUT.
    veyra().answer("GET /api/admin/users",
                   jsonAnswer(200, R"({"users":[{"id":4,"username":"d","role":"admin"}]})"));
    auto missing = send(server(), "PATCH", "/api/auth/users/5", R"({"email":"e@x"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(errorText(missing), "user not found");
    EXPECT_EQ(requestsTo(veyra(), "PUT", "/api/admin/users/5").size(), 1u);

    // With the id listed twice, the first entry is the one returned.
    veyra().answer("GET /api/admin/users",
                   jsonAnswer(200,
                              R"({"users":[{"id":5,"username":"e","email":"e@x","role":"admin"},)"
                              R"({"id":5,"username":"second","role":"user"}]})"));
    struct Case {
        const char* method;
        const char* body;
        const char* sent;  // what Veyra receives
    };
    // A null role is left out and an empty one is passed on, in contrast to creating, where a role
    // without text is dropped. Fields that were not given are not filled in.
    const Case cases[] = {
        {"PUT", R"({"email":"e@x","role":null})", R"({"email":"e@x"})"},
        {"PATCH", R"({"username":"e"})", R"({"username":"e"})"},
        {"PUT", R"({"role":""})", R"({"role":""})"},
        {"PATCH", R"({"password":"pw","role":"admin"})", R"({"password":"pw","role":"admin"})"},
    };
    for (const auto& c : cases) {
        veyra().clearRequests();
        // "+5" is accepted as 5, while a lone "+" was refused above.
        auto r = send(server(), c.method, "/api/auth/users/+5", c.body);
        ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
        EXPECT_EQ(r.body,
                  R"({"id":5,"username":"e","email":"e@x","role":"admin",)"
                  R"("createdAt":"0001-01-01T00:00:00Z"})"
                  "\n");
        const auto puts = requestsTo(veyra(), "PUT", "/api/admin/users/5");
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(bjson::parse(puts[0].body), bjson::parse(c.sent)) << c.body;
    }

    // The PUT succeeds and the listing after it fails. As Veyra's error text is empty, the message
    // is made from the status.
    veyra().answer("GET /api/admin/users", jsonAnswer(500, R"({"error":""})"));
    auto reload = send(server(), "PUT", "/api/auth/users/5", "{}");
    EXPECT_EQ(reload.status, 500);
    EXPECT_EQ(errorText(reload), "500 Internal Server Error");
}

TEST_F(AccountsConnected, DeleteRefusesCrossSiteBeforeLookingAtTheId) {
    // The id is invalid as well, so the 403 shows which check comes first; the same id without the
    // header then gets 400. A missing Sec-Fetch-Site is thus not refused.
    auto cross = send(
        server(), "DELETE", "/api/auth/users/abc", "", {kCookie[0], "Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(cross.status, 403);
    EXPECT_EQ(errorText(cross), "cross-site request refused");
    auto invalid = send(server(), "DELETE", "/api/auth/users/abc");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(errorText(invalid), "invalid user id");

    veyra().answer("DELETE /api/admin/users/8", jsonAnswer(200, "{}"));
    auto ok = send(
        server(), "DELETE", "/api/auth/users/8", "", {kCookie[0], "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"ok\":true}\n");
    veyra().answer("DELETE /api/admin/users/8", jsonAnswer(404, R"({"error":"no such user"})"));
    auto gone = send(server(), "DELETE", "/api/auth/users/8");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(errorText(gone), "no such user");
}

TEST_F(AccountsConnected, TotpSetupRefusesAnEnabledUserWithoutAskingVeyra) {
    // A working answer is in place throughout, so the absence of a request below is the server's
    // decision and not a failed call.
    veyra().answer("POST /api/totp/enable",
                   jsonAnswer(200,
                              R"({"secret":"JBSWY3DP","otpauth_url":"otpauth://totp/x?s=1",)"
                              R"("enabled":false})"));
    veyra().answer("GET /api/me", jsonAnswer(200, meJson(21, "user", true)));
    auto status = send(server(), "GET", "/api/auth/totp/status");
    EXPECT_EQ(status.body, "{\"enabled\":true,\"mfaEnabled\":true}\n");
    auto again = send(server(), "POST", "/api/auth/totp/setup");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(errorText(again), "multi-factor authentication is already enabled");
    EXPECT_TRUE(requestsTo(veyra(), "POST", "/api/totp/enable").empty());

    // The same user, now without a second factor, gets past the conflict, which leaves the
    // cross-site check to refuse the first try.
    veyra().answer("GET /api/me", jsonAnswer(200, meJson(21, "user", false)));
    auto cross = send(
        server(), "POST", "/api/auth/totp/setup", "", {kCookie[0], "Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(cross.status, 403);
    auto setup = send(server(), "POST", "/api/auth/totp/setup");
    ASSERT_EQ(setup.status, 200) << setup.body;
    EXPECT_EQ(setup.body,
              R"({"data":{"secret":"JBSWY3DP","otpauth":"otpauth://totp/x?s=1",)"
              R"("otpauthUrl":"otpauth://totp/x?s=1","enabled":false}})"
              "\n");
    // One request, although setup was called twice in this state: the cross-site one never got
    // this far.
    EXPECT_EQ(requestsTo(veyra(), "POST", "/api/totp/enable").size(), 1u);
}

TEST_F(AccountsConnected, SixthCodeWithinTheWindowIsRefusedBeforeItsBodyIsRead) {
    // Attempts are counted per user, so this test needs an id that the others do not use.
    veyra().answer("GET /api/me", jsonAnswer(200, meJson(31, "user")));
    veyra().answer("POST /api/totp/verify", jsonAnswer(400, R"({"error":"wrong code"})"));
    veyra().answer("POST /api/totp/disable", jsonAnswer(400, R"({"error":"wrong code"})"));
    // Calls alternate between the two routes, three to enable and two to disable, so reaching the
    // limit shows that they share one counter. Since send gives each call a new client address,
    // the limit can't come from the address.
    const char* routes[] = {"/api/auth/totp/enable", "/api/auth/totp/disable"};
    for (int i = 0; i < 5; ++i) {
        // The fourth one is unreadable: it still counts.
        const std::string body = i == 3 ? kUnreadableBody : R"({"totpToken":"000000"})";
        auto r = send(server(), "POST", routes[i % 2], body);
        // Veyra's 400 for a wrong code is turned into 401; the unreadable body keeps its own 400.
        EXPECT_EQ(r.status, i == 3 ? 400 : 401) << i;
        EXPECT_EQ(errorText(r), i == 3 ? "invalid JSON body" : "Invalid authenticator code.");
    }
    veyra().clearRequests();
    // Not JSON at all: only a refusal before reading can answer 429 here.
    auto sixth = send(server(), "POST", routes[0], "garbage", kCookie, "text/plain");
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(errorText(sixth), "Too many attempts. Try again later.");
    EXPECT_TRUE(requestsTo(veyra(), "POST", "/api/totp/verify").empty());

    // Another user has a counter of its own.
    veyra().answer("GET /api/me", jsonAnswer(200, meJson(32, "user")));
    veyra().answer("POST /api/totp/verify", jsonAnswer(200, "{}"));
    // A blank totpToken falls back to token, which is trimmed, so Veyra receives "123456".
    auto other = send(server(), "POST", routes[0], R"({"totpToken":"  ","token":" 123456 "})");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body,
              R"({"data":{"mfaEnabled":true,"enabled":true,"backupCodes":[]}})"
              "\n");
    const auto sent = requestsTo(veyra(), "POST", "/api/totp/verify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bjson::parse(sent[0].body), bjson::parse(R"({"token":"123456"})"));
}

TEST_F(AccountsConnected, UnreachableVeyraIsAnInvalidCodeToo) {
    veyra().answer("GET /api/me", jsonAnswer(200, meJson(41, "user", true)));
    // The answer itself would be a success; the delay alone makes the call fail, and the caller
    // sees the same 401 as for a wrong code.
    FakeAnswer hanging = jsonAnswer(200, "{}");
    hanging.delay = 7s;  // past the client's time limit
    veyra().answer("POST /api/totp/disable", hanging);
    auto r = send(server(), "POST", "/api/auth/totp/disable", R"({"token":"123456"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errorText(r), "Invalid authenticator code.");

    // The same code now works, so the failed try did not block the user.
    veyra().answer("POST /api/totp/disable", jsonAnswer(200, "{}"));
    r = send(server(), "POST", "/api/auth/totp/disable", R"({"token":"123456"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"data":{"mfaEnabled":false,"enabled":false}})"
              "\n");
}

TEST_F(AccountsConnected, OnlyTheNewestTokenPassesAndOnlyItsDigestIsStored) {
    veyra().answer("GET /api/me", jsonAnswer(200, meJson(51, "user")));
    auto status = send(server(), "GET", "/api/auth/token/status");
    EXPECT_EQ(status.body, "{\"hasToken\":false}\n");
    EXPECT_EQ(status.header("Content-Type"), "application/json");

    auto first = send(server(), "POST", "/api/auth/token/regenerate");
    auto second = send(server(), "POST", "/api/auth/token/regenerate");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    const std::string t1(parse(first).as_object().at("token").as_string());
    const std::string t2(parse(second).as_object().at("token").as_string());
    for (const auto& t : {t1, t2}) {
        // 43 characters are what 32 bytes take in unpadded base64url: 256 bits at 6 bits a
        // character, rounded up.
        EXPECT_EQ(t.size(), 43u) << t;
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
                  std::string::npos)
            << t;
    }
    EXPECT_NE(t1, t2);
    EXPECT_EQ(send(server(), "GET", "/api/auth/token/status").body, "{\"hasToken\":true}\n");

    // No cookie goes along, so the bearer token alone decides.
    auto withToken = [&](const std::string& t) {
        return send(server(), "GET", "/api/lists", "", {"Authorization: Bearer " + t});
    };
    auto old = withToken(t1);
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(ApiClient::errorText(old), "Invalid API token");
    EXPECT_EQ(withToken(t2).status, 200);

    const auto& db = server().db();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM api_tokens WHERE user_id = 51"), "1");
    // PostgreSQL hashes the token itself, so the check does not lean on the server's hashing. The
    // token may be pasted into the SQL because the alphabet checked above has no quote.
    EXPECT_EQ(db.scalar("SELECT token_hash FROM api_tokens WHERE user_id = 51"),
              db.scalar("SELECT encode(sha256(convert_to('" + t2 + "', 'UTF8')), 'hex')"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM api_tokens WHERE token_hash IN ('" + t1 + "', '" +
                        t2 + "')"),
              "0");

    // Anonymous callers never reach the token routes.
    auto anonymous = send(server(), "POST", "/api/auth/token/regenerate", "", {});
    EXPECT_EQ(anonymous.status, 401);
}

// The server lives behind a static pointer, so it starts just before the first test of the suite
// and not while the program loads, and stops after the last.
class AccountsDisabled : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new RunningServer(Env{{"AUTH_DISABLED", "true"}}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static RunningServer& server() { return *server_; }
    static RunningServer* server_;
};
RunningServer* AccountsDisabled::server_ = nullptr;

TEST_F(AccountsDisabled, RoutesThatNeedVeyraAnswerConflictAfterTheirOwnChecks) {
    const std::string needsVeyra = "This feature requires Veyra to be enabled.";
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::string> headers;
        unsigned status;
        std::string message;
    };
    // An invalid id gets 400 and a cross-site DELETE gets 403 before the 409 for the absent
    // service; with valid input the 409 is what remains. The routes are called without a session,
    // as login is off.
    const Case cases[] = {
        {"POST", "/api/auth/credentials", {}, 409, needsVeyra},
        {"POST", "/api/auth/users", {}, 409, needsVeyra},
        {"PUT", "/api/auth/users/abc", {}, 400, "invalid user id"},
        {"PATCH", "/api/auth/users/3", {}, 409, needsVeyra},
        {"DELETE", "/api/auth/users/x", {}, 400, "invalid user id"},
        {"DELETE",
         "/api/auth/users/3",
         {"Sec-Fetch-Site: cross-site"},
         403,
         "cross-site request refused"},
        {"DELETE", "/api/auth/users/3", {}, 409, needsVeyra},
        {"POST", "/api/auth/totp/setup", {}, 409, needsVeyra},
        {"POST", "/api/auth/totp/enable", {}, 409, needsVeyra},
        {"POST", "/api/auth/totp/disable", {}, 409, needsVeyra},
    };
    for (const auto& c : cases) {
        auto r = send(server(), c.method, c.path, "{}", c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(errorText(r), c.message) << c.method << " " << c.path;
    }
    // Reading is no conflict: the listing is empty and the second factor is reported as off.
    EXPECT_EQ(send(server(), "GET", "/api/auth/users", "", {}).body, "[]\n");
    EXPECT_EQ(send(server(), "GET", "/api/auth/totp/status", "", {}).body,
              "{\"enabled\":false,\"mfaEnabled\":false}\n");
}

TEST_F(AccountsDisabled, TokenOfThePlaceholderUserPassesTheDataRoutes) {
    auto issued = send(server(), "POST", "/api/auth/token/regenerate", "", {});
    ASSERT_EQ(issued.status, 200) << issued.body;
    const std::string token(parse(issued).as_object().at("token").as_string());
    // With login off the token belongs to user 0, and the data route must still accept it.
    EXPECT_EQ(server().db().scalar("SELECT user_id FROM api_tokens"), "0");
    auto lists = send(server(), "GET", "/api/lists", "", {"Authorization: Bearer " + token});
    EXPECT_EQ(lists.status, 200) << lists.body;
}

// The dashboard feed, on a server without login so the requests need no session.
class WebFeed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new RunningServer(Env{{"AUTH_DISABLED", "true"}}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The database outlives a single test, so leftovers are removed, dependent rows first and
    // lists last.
    void SetUp() override {
        db().exec(
            "DELETE FROM item_values; DELETE FROM items; DELETE FROM fields; "
            "DELETE FROM lists;");
    }
    static RunningServer& server() { return *server_; }
    static const postgres::testing::TestDatabase& db() { return server_->db(); }

    static HttpReply feed(std::vector<std::string> headers = {}) {
        return httpGet(server().url("/web/data"), std::move(headers));
    }

    // The tag computed here from the reply itself: the body without "timestamp", hashed by
    // the database rather than by the server's own code.
    static std::string tagOf(const HttpReply& r) {
        std::string text = r.body;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // This text can only be the key: inside a JSON string the quotes would have backslashes.
        const auto at = text.find(",\"timestamp\":");
        EXPECT_NE(at, std::string::npos);
        // The search starts after the leading comma and stops at the one behind the number, so
        // {...,"timestamp":5,"values":...} loses ,"timestamp":5 and stays valid JSON.
        const auto end = text.find(',', at + 1);
        text.erase(at, end - at);
        std::string quoted;
        for (char c : text) {
            quoted += c;
            // A quote is doubled for SQL: it's becomes it''s.
            if (c == '\'') quoted += c;
        }
        return "W/\"" +
               db().scalar("SELECT encode(sha256(convert_to('" + quoted + "', 'UTF8')), 'hex')") +
               "\"";
    }

    // Deleted rows carry later times than the live ones around them, such as 5000 on F2 and 7000
    // on the value of deleted I3, so a row wrongly counted would show in the times or the order.
    static void seed() {
        db().exec(
            "INSERT INTO lists VALUES ('L1', 'Groceries <&>', 1, 100, 0), ('L2', 'Books', 1, 200, "
            "0),"
            " ('L3', 'Gone', 1, 900, 1);"
            "INSERT INTO fields VALUES ('F1', 'Name', 'text', NULL, 'start', 'L1', 0, 1, 150, 0),"
            " ('F2', 'Old', 'text', '', 'start', 'L2', 1, 1, 5000, 1);"
            "INSERT INTO items VALUES ('I1', 'L1', 1, 120, 0), ('I2', 'L2', 1, 210, 0),"
            " ('I3', 'L2', 1, 220, 1);"
            "INSERT INTO item_values VALUES ('V1', 'I1', 'F1', 'milk', 300),"
            " ('V2', 'I3', 'F1', 'it''s late', 7000);");
    }

    static RunningServer* server_;
};
RunningServer* WebFeed::server_ = nullptr;

TEST_F(WebFeed, EmptyDatabaseGivesEmptyArraysAndAStableTag) {
    auto a = feed();
    ASSERT_EQ(a.status, 200) << a.body;
    const auto o = parse(a).as_object();
    for (const char* key : {"lists", "fields", "items", "values"}) {
        EXPECT_TRUE(o.at(key).as_array().empty()) << key;
    }
    EXPECT_EQ(o.at("stats"), bjson::parse(R"({"fields":0,"items":0,"lists":0,"values":0})"));
    EXPECT_EQ(a.header("ETag"), tagOf(a));
    // A second reply has its own timestamp, and the tag must not follow it.
    EXPECT_EQ(feed().header("ETag"), a.header("ETag"));
}

TEST_F(WebFeed, LiveRowsAndEveryValueWithTheLatestChangePerList) {
    // L1's latest change is max(100, field 150, item 120, value 300) = 300; L2's is max(200, item
    // 210) = 210, since F2, I3 and V2 do not count. The lists are still ordered by their own
    // times, 200 before 100.
    seed();
    auto r = feed();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "private, no-cache");
    EXPECT_EQ(r.header("ETag"), tagOf(r));
    const auto o = parse(r).as_object();
    // Keys in sorted order, "timestamp" among them.
    std::vector<std::string> keys;
    // The parsed object keeps the order of the text, so this sees the order sent.
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(
        keys,
        (std::vector<std::string>{"fields", "items", "lists", "stats", "timestamp", "values"}));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(std::abs(o.at("timestamp").as_int64() - now), 60000);

    // L2 (newest own change) first; the deleted list, field and item are left out, and so is
    // the value of the deleted item I3, which raises nothing.
    EXPECT_EQ(o.at("lists"),
              bjson::parse(R"([{"id":"L2","name":"Books","createdAt":1,"updatedAt":200,)"
                           R"("isDeleted":false,"effectiveUpdatedAt":210},)"
                           R"({"id":"L1","name":"Groceries <&>","createdAt":1,"updatedAt":100,)"
                           R"("isDeleted":false,"effectiveUpdatedAt":300}])"));
    EXPECT_EQ(o.at("stats"), bjson::parse(R"({"fields":1,"items":2,"lists":2,"values":1})"));
    ASSERT_EQ(o.at("values").as_array().size(), 1u);
    EXPECT_EQ(o.at("values").as_array()[0].as_object().at("itemId"), "I1");
    // Searched in the raw text, because parsing would turn the escapes back into the characters.
    EXPECT_NE(r.body.find(R"("Groceries \u003c\u0026\u003e")"), std::string::npos);
}

TEST_F(WebFeed, TagChangesWithEveryWriteAndOnlyThen) {
    seed();
    std::string tag = feed().header("ETag");
    EXPECT_EQ(feed().header("ETag"), tag);
    // None of the updates sets updatedat, so a tag made from times alone would miss them; the
    // content itself has to be hashed. A deletion and an insertion count as well.
    const char* writes[] = {
        "UPDATE lists SET name = 'Groceries' WHERE id = 'L1'",
        "UPDATE item_values SET value = 'oat milk' WHERE id = 'V1'",
        "UPDATE fields SET \"order\" = 3 WHERE id = 'F1'",
        "UPDATE items SET isdeleted = 1 WHERE id = 'I2'",
        "DELETE FROM item_values WHERE id = 'V1'",
        "INSERT INTO lists VALUES ('L4', 'New', 5, 5, 0)",
    };
    for (const char* sql : writes) {
        db().exec(sql);
        auto r = feed();
        EXPECT_NE(r.header("ETag"), tag) << sql;
        EXPECT_EQ(r.header("ETag"), tagOf(r)) << sql;
        tag = r.header("ETag");
    }
    // Writes to rows outside the feed change nothing.
    db().exec("UPDATE lists SET name = 'still gone' WHERE id = 'L3'");
    db().exec("UPDATE item_values SET value = 'later' WHERE id = 'V2'");  // its item is deleted
    EXPECT_EQ(feed().header("ETag"), tag);
}

TEST_F(WebFeed, IfNoneMatchComparesWeakly) {
    seed();
    const std::string tag = feed().header("ETag");
    ASSERT_TRUE(tag.starts_with("W/\"")) << tag;
    const std::string strong = tag.substr(2);
    const std::string digits = strong.substr(1, strong.size() - 2);
    struct Case {
        std::string header;
        bool notModified;
    };
    // A strong tag with the same text matches a weak one. The star counts when it stands alone,
    // with or without blanks, but not as a list item, and a tag without quotes does not match.
    const Case cases[] = {
        {tag, true},
        {strong, true},
        {"*", true},
        {" * ", true},
        {"W/\"other\", " + tag + ", \"more\"", true},
        {"\"other\"," + strong, true},
        {digits, false},
        {"W/" + digits, false},
        {"\"other\", *", false},
    };
    for (const auto& c : cases) {
        auto r = feed({"If-None-Match: " + c.header});
        EXPECT_EQ(r.status, c.notModified ? 304 : 200) << c.header;
        // A 304 must repeat the tag and the cache rule, so both are checked for either status.
        EXPECT_EQ(r.header("ETag"), tag) << c.header;
        EXPECT_EQ(r.header("Cache-Control"), "private, no-cache") << c.header;
        if (c.notModified)
            EXPECT_TRUE(r.body.empty()) << c.header;
        else
            EXPECT_NE(r.body.find("\"timestamp\":"), std::string::npos) << c.header;
    }
}

}  // namespace
}  // namespace wgk::testing
