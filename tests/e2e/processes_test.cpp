/*
 * Sends requests in turn to three server processes on one database and checks that attempts are
 * counted together and that a configuration push to one reaches the others. A fake identity
 * service answers the logins and records what it is asked, which shows whether a refused login got
 * past the server. The processes and the fake are started once and shared by the suite's tests.
 * Tests therefore use accounts and client addresses of their own, and the one that changes the
 * configuration puts it back. The test that takes the counters away runs on a server of its own.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/testing/wait.hpp"
#include "identity_fixture.hpp"
#include "server_fixture.hpp"
#include "support/fake_identity.hpp"
#include "support/http_client.hpp"

// Several server processes behind one load balancer on one database: the limits and the
// core-service configuration hold for all of them, whichever process answers.

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

std::string freshClient() {
    static std::atomic<int> next{1};
    const int n = next++;
    return "203.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// Holds the processes and the identity service for the whole suite. Counters and configuration
// carry over from test to test, so no test may rely on a fresh database.
class SeveralProcesses : public ::testing::Test {
protected:
    // The identity service comes first because env() reads its URL. The first server is started by
    // itself and the other two are built from it, which puts them on its database.
    static void SetUpTestSuite() {
        veyra_ = new FakeIdentity();
        servers_ = new std::vector<std::unique_ptr<RunningServer>>();
        servers_->push_back(std::make_unique<RunningServer>(env()));
        for (int i = 0; i < 2; ++i) {
            servers_->push_back(std::make_unique<RunningServer>(*servers_->front(), env()));
        }
    }
    // The servers go before the identity service that they are configured to call.
    static void TearDownTestSuite() {
        delete servers_;
        delete veyra_;
        servers_ = nullptr;
        veyra_ = nullptr;
    }

    static Env env() {
        return {
            {"SECRET", kSecret}, {"VEYRA_URL", veyra_->url()}, {"TRUSTED_PROXIES", "127.0.0.1"}};
    }
    static FakeIdentity& veyra() { return *veyra_; }
    // Round robin, as the load balancer sends them.
    static RunningServer& server(int i) { return *(*servers_)[i % servers_->size()]; }

private:
    // Plain pointers leave the lifetime to the suite's set-up and tear-down instead of to static
    // destruction at exit.
    static inline FakeIdentity* veyra_ = nullptr;
    static inline std::vector<std::unique_ptr<RunningServer>>* servers_ = nullptr;
};

TEST_F(SeveralProcesses, TheEleventhWrongPasswordIsRefusedWhicheverProcessAnswers) {
    veyra().answer("POST /api/login", jsonAnswer(401, R"({"error":"bad password"})"));
    // Ten attempts over three processes come to 4, 3 and 3. No process sees ten by itself, so the
    // refusal below can come only from a shared count.
    for (int i = 0; i < 10; ++i) {
        auto r = sendFrom(server(i),
                          "POST",
                          "/api/auth/login",
                          freshClient(),
                          R"({"identifier":"Grace","password":"wrong"})");
        ASSERT_EQ(r.status, 401) << i << " " << r.body;
    }
    // Forgetting the ten attempts lets the empty record checked below prove that no locked login
    // reached the identity service.
    veyra().clearRequests();
    veyra().answer("POST /api/login",
                   jsonAnswer(200, R"({"user":{"id":9,"username":"grace","email":"g@x.org"}})"));
    // The service would now accept the login, yet it is refused. The name comes in another case
    // and as email instead of identifier, so neither change opens a fresh count.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto locked = sendFrom(server(i),
                               "POST",
                               "/api/auth/login",
                               freshClient(),
                               R"({"email":"GRACE","password":"right"})");
        EXPECT_EQ(locked.status, 429);
        EXPECT_EQ(locked.header("Content-Type"), "application/json");
        EXPECT_EQ(errorText(locked), "Too many attempts. Try again later.");
        // A missing or non-numeric header makes stoi throw and fails the test. The lock lasts up
        // to 900 s, and the lower bound leaves 100 s for the attempts made so far.
        const int retry = std::stoi(locked.header("Retry-After"));
        EXPECT_GT(retry, 800);
        EXPECT_LE(retry, 900);
    }
    EXPECT_TRUE(veyra().requests().empty());
    // Another account gets in through a process that has just refused the first one, so the lock
    // belongs to the account.
    EXPECT_EQ(sendFrom(server(1),
                       "POST",
                       "/api/auth/login",
                       freshClient(),
                       R"({"identifier":"heidi","password":"right"})")
                  .status,
              200);
}

TEST_F(SeveralProcesses, TheEleventhLoginAttemptOfAnAccountIsRefusedWhateverTheOutcomes) {
    // Successes count too, in the auth service's own per-account attempt limit.
    veyra().answer("POST /api/login",
                   jsonAnswer(200, R"({"user":{"id":10,"username":"ivan","email":"i@x.org"}})"));
    for (int i = 0; i < 10; ++i) {
        auto r = sendFrom(server(i),
                          "POST",
                          "/api/auth/login",
                          freshClient(),
                          R"({"identifier":"ivan","password":"right"})");
        ASSERT_EQ(r.status, 200) << i << " " << r.body;
    }
    // Index 10 falls on the second process (10 % 3 = 1), which has itself seen just three of the
    // ten logins. The capitals again must not give a new count.
    auto refused = sendFrom(server(10),
                            "POST",
                            "/api/auth/login",
                            freshClient(),
                            R"({"identifier":"IVAN","password":"right"})");
    EXPECT_EQ(refused.status, 429);
    // The charset and the lack of a waiting time tell this refusal from the lock on wrong
    // passwords, which has the same status and text.
    EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(errorText(refused), "Too many attempts. Try again later.");
    EXPECT_EQ(refused.header("Retry-After"), "");
}

TEST_F(SeveralProcesses, ThePerClientLimitHoldsAcrossProcessesUntilItsWindowEnds) {
    const std::string client = freshClient();
    // The body is broken JSON, so each request ends in 400 without setting anything up, but it is
    // counted all the same. Thirty requests give each process ten.
    for (int i = 0; i < 30; ++i) {
        auto r = sendFrom(server(i), "POST", "/api/auth/setup", client, "{");
        ASSERT_EQ(r.status, 400) << i << " " << r.body;
    }
    auto refused = sendFrom(server(30), "POST", "/api/auth/setup", client, "{");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    EXPECT_EQ(errorText(refused), "Too many attempts. Try again later.");
    // The wait is what is left of a 60 s window, so it depends on how long the thirty requests
    // took.
    const int retry = std::stoi(refused.header("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    // Token regeneration shares the budget, on every process.
    EXPECT_EQ(sendFrom(server(31), "POST", "/api/auth/token/regenerate", client).status, 429);
    // A new client is let through, so it is the address that is refused and not the route.
    EXPECT_EQ(sendFrom(server(32), "POST", "/api/auth/setup", freshClient(), "{").status, 400);

    // Once the window has passed, the client is let through again, by every process. The
    // window is the design's 60 s; refused requests meanwhile do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(retry) + 5s;
    int i = 0;
    // Asks the next process every half second until one lets the client in. The deadline is the
    // announced wait plus 5 s, so a window that refusals prolonged would fail here.
    for (;;) {
        auto r = sendFrom(server(i++), "POST", "/api/auth/setup", client, "{");
        if (r.status == 400) break;
        ASSERT_EQ(r.status, 429);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still refused";
        std::this_thread::sleep_for(500ms);
    }
    // The request that got through has opened a new window; these three stay far below its limit
    // of 30 and show that no process still holds the old refusal.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sendFrom(server(k), "POST", "/api/auth/setup", client, "{").status, 400);
    }
}

// Counters out of reach (their table gone): logins, whose guessing they stop, are refused; the
// other limited routes pass, as each needs the database itself or has a limit that refuses.
TEST(UnreachableCounters, RefuseLoginsAndLetTheOtherLimitedRoutesPass) {
    FakeIdentity veyra;
    veyra.answer("POST /api/login", jsonAnswer(401, R"({"error":"bad password"})"));
    // A separate server with its own database, because renaming the table would make the logins of
    // the shared processes fail.
    RunningServer s(
        Env{{"SECRET", kSecret}, {"VEYRA_URL", veyra.url()}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    const std::string client = freshClient();
    const std::string login = R"({"identifier":"judy","password":"wrong"})";
    ASSERT_EQ(sendFrom(s, "POST", "/api/auth/login", client, login).status, 401);

    // Renamed and not dropped, so that the table can return with its contents and recovery can be
    // tested.
    s.db().exec("ALTER TABLE wgk_limit_windows RENAME TO wgk_limit_windows_away");
    veyra.clearRequests();
    // Two refusals are needed to show that the failure is logged just once. The reply must not
    // name the table, which the database's own error text would do.
    for (int i = 0; i < 2; ++i) {
        auto refused = sendFrom(s, "POST", "/api/auth/login", client, login);
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.header("Content-Type"), "application/json");
        EXPECT_EQ(errorText(refused),
                  "Unable to check the request limit. Please try again shortly.");
        EXPECT_EQ(refused.body.find("wgk_limit_windows"), std::string::npos);
    }
    EXPECT_TRUE(veyra.requests().empty());
    // Forty is more than the 30 allowed per client, so a working counter would have refused the
    // last ten.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(sendFrom(s, "POST", "/api/auth/setup", client, "{").status, 400) << i;
    }

    s.db().exec("ALTER TABLE wgk_limit_windows_away RENAME TO wgk_limit_windows");
    EXPECT_EQ(sendFrom(s, "POST", "/api/auth/login", client, login).status, 401);
    // One line when counting fails and one when it works again, however many requests failed.
    const std::string err = s.process().err();
    // The second search starts one character after the first match. If there was none, npos + 1
    // wraps to 0 and the search simply covers the whole text again.
    const auto first = err.find("[limits] count failed: ");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("[limits] count failed: ", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("[limits] counting again"), std::string::npos) << err;
}

// The route is authorised by the secret that the servers were started with, not by a user's login.
HttpReply push(const RunningServer& s, const std::string& body) {
    return sendFrom(s,
                    "PUT",
                    "/api/core-services/internal",
                    "",
                    body,
                    {std::string("X-Internal-Auth: ") + kSecret});
}

// Whether `s` asks `veyra` for the setup status, that is whether it points there.
bool asksVeyraAt(const RunningServer& s, FakeIdentity& veyra) {
    // Compares the number of recorded requests before and after, so the record need not be
    // cleared. Any request counts, so nothing else may call this identity service meanwhile. The
    // reply is ignored, and a fresh client keeps the probe clear of the per-client limit.
    const auto before = veyra.requests().size();
    (void)sendFrom(s, "GET", "/api/auth/status", freshClient());
    return veyra.requests().size() > before;
}

TEST_F(SeveralProcesses, APushToOneProcessReachesEveryProcessWithinASecondAndLaterOnes) {
    FakeIdentity moved;
    moved.answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":true})"));
    veyra().answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":true})"));
    // No process may know the new address yet, or the checks after the push would prove nothing.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(asksVeyraAt(server(i), moved));

    const auto pushed = push(server(0),
                             R"({"veyraUrl":")" + moved.url() +
                                 R"(","quorvelUrl":"http://q.test","quorvelSecret":"qs-77"})");
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    const auto at = std::chrono::steady_clock::now();
    EXPECT_EQ(pushed.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(pushed.body.find("qs-77"), std::string::npos);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The three processes share one deadline, a second after the push was answered. If the
        // first takes 200 ms to switch, 800 ms are left for the second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            at + 1s - std::chrono::steady_clock::now());
        EXPECT_TRUE(base::testing::waitUntil([&] { return asksVeyraAt(server(i), moved); },
                                             left,
                                             "the process to ask the new identity service"));
    }

    // A process started afterwards, with the old address in its environment, takes the push.
    RunningServer fourth(server(0), env());
    EXPECT_TRUE(asksVeyraAt(fourth, moved));
    // An empty push answers with the whole configuration, as it stands on every process.
    const auto echoed = push(fourth, "{}");
    ASSERT_EQ(echoed.status, 200) << echoed.body;
    const auto info = boost::json::parse(echoed.body).at("info");
    EXPECT_EQ(info.at("veyraUrl").as_string(), moved.url());
    EXPECT_EQ(info.at("quorvelUrl").as_string(), "http://q.test");
    EXPECT_EQ(echoed.body.find("qs-77"), std::string::npos);

    // Back to the suite's identity service for the other tests.
    ASSERT_EQ(push(server(1), R"({"veyraUrl":")" + veyra().url() + R"("})").status, 200);
    // The move back has to be seen on each process before the test ends, because `moved` goes away
    // with it and a process still pointing there would fail the logins of other tests.
    for (int i = 0; i < 3; ++i) {
        bool back = false;
        const auto since = std::chrono::steady_clock::now();
        // The probes run without a pause, each being a full request, for at most two seconds per
        // process.
        while (!back && std::chrono::steady_clock::now() - since < 2s) {
            back = asksVeyraAt(server(i), veyra());
        }
        EXPECT_TRUE(back) << i;
    }
}

}  // namespace
}  // namespace wgk::testing
