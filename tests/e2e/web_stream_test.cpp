#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api_client.hpp"
#include "base/testing/wait.hpp"
#include "identity_fixture.hpp"
#include "server_fixture.hpp"
#include "sse_client.hpp"
#include "support/fake_identity.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;

const char* kUserJson =
    R"({"user":{"id":7,"username":"alice","email":"alice@example.com","role":"admin",)"
    R"("totp_enabled":false}})";
const std::string kCookie = "Cookie: auth_session=web-stream-session";

// Data that is not JSON, or an object without the key, throws; gtest reports that as a failure of
// the running test.
std::string entityOf(const SseEvent& e) {
    return std::string(boost::json::parse(e.data).at("entityId").as_string());
}

// Waits for a complete reply, so it suits the feed and refusals. An admitted stream would hold the
// call for as long as it stays open, up to the call's timeout.
HttpReply get(RunningServer& server,
              const std::string& path,
              std::vector<std::string> headers = {}) {
    HttpCall c;
    c.url = server.url(path);
    c.headers = std::move(headers);
    return httpCall(c);
}

// The id is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
std::string syncedList(const std::string& id) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return R"({"lists":[{"id":")" + id + R"(","name":"Synced","createdAt":)" + std::to_string(now) +
           R"(,"updatedAt":)" + std::to_string(now) + "}]}";
}

class WebStream : public IdentityConnected {
protected:
    // Runs before each test, so the profile lookup succeeds at its start even if an earlier test
    // scripted a refusal in the same fake.
    void SetUp() override { veyra().answer("GET /api/me", jsonAnswer(200, kUserJson)); }
};

TEST_F(WebStream, ASessionSeesADeviceSyncAndNoSessionIsRefusedAsByTheFeed) {
    // Two ways of having no session: no Cookie header at all, and one that carries only an
    // unrelated cookie.
    for (const auto& headers : std::vector<std::vector<std::string>>{{}, {"Cookie: other=1"}}) {
        const auto feed = get(server(), "/web/data", headers);
        const auto stream = get(server(), "/web/stream", headers);
        EXPECT_EQ(feed.status, 401);
        EXPECT_EQ(stream.status, feed.status);
        EXPECT_EQ(stream.body, feed.body);
        EXPECT_EQ(stream.header("Content-Type"), feed.header("Content-Type"));
    }

    // Opened, and its 200 checked, before the device syncs, so the event has to reach a stream
    // that is already connected.
    SseClient browser(server().port(), "/web/stream", {kCookie});
    const auto& head = browser.head();
    ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    ApiClient device(server(), "web-stream-device");
    const auto synced =
        device.call("POST", "/api/sync", syncedList("from-sync"), {"X-Device-Id: phone"});
    ASSERT_EQ(synced.status, 200) << synced.body;
    const auto& seen = browser.waitFor(1, 10s);
    // Must stop the test on a mismatch, because seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(entityOf(seen[0]), "from-sync");
    EXPECT_EQ(boost::json::parse(seen[0].data).at("deviceIdOrigin").as_string(), "phone");

    // A session the identity service no longer knows is refused as the feed refuses it.
    veyra().answer("GET /api/me", jsonAnswer(401, R"({"error":"unauthorized"})"));
    EXPECT_EQ(get(server(), "/web/data", {kCookie}).status, 401);
    EXPECT_EQ(get(server(), "/web/stream", {kCookie}).status, 401);
}

TEST_F(WebStream, ResumesRightAfterLastEventId) {
    // Three rows share the time 2000, so a time alone cannot point between them; w4, one later,
    // shows what follows the whole group.
    server().db().exec(
        "INSERT INTO notifications (id, eventtype, entitytype, entityid, createdat) VALUES "
        "('w1', 'created', 'list', 'e1', 2000), ('w2', 'created', 'list', 'e2', 2000), "
        "('w3', 'created', 'list', 'e3', 2000), ('w4', 'created', 'list', 'e4', 2001)");
    struct Case {
        const char* lastEventId;
        std::vector<std::string> want;
    };
    // "1999" lies before all rows. "2000:w1" names a row within its time and resumes at e2. "2000"
    // without an id passes over all three rows of that time, leaving e4.
    const Case cases[] = {
        {"1999", {"e1", "e2", "e3", "e4"}},
        {"2000:w1", {"e2", "e3", "e4"}},
        {"2000", {"e4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastEventId);
        // The since=0 in the URL would ask for everything; the shorter lists can only match if the
        // header takes precedence.
        SseClient s(server().port(),
                    "/web/stream?since=0",
                    {kCookie, std::string("Last-Event-ID: ") + c.lastEventId});
        const auto& got = s.waitFor(c.want.size(), 10s);
        std::vector<std::string> entities;
        for (const auto& e : got) entities.push_back(entityOf(e));
        // Later tests of the suite may add events past these; only the first ones matter.
        entities.resize(std::min(entities.size(), c.want.size()));
        // std::min keeps resize from padding a short list with empty strings, so missing events
        // show up as a plain difference.
        EXPECT_EQ(entities, c.want);
    }
    const auto bad = get(server(), "/web/stream", {kCookie, "Last-Event-ID: yesterday"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(ApiClient::errorText(bad), "Invalid Last-Event-ID");
}

// Without sign-in the stream is open exactly as the feed is, and it shares the device
// streams' limit.
TEST(WebStreamNoLogin, OpenLikeTheFeedAndCountedWithDeviceStreams) {
    // With a limit of one, a single open stream of either kind uses up the whole allowance.
    RunningServer server(
        std::map<std::string, std::string>{{"AUTH_DISABLED", "true"}, {"NOTIF_STREAM_LIMIT", "1"}});
    ASSERT_EQ(get(server, "/web/data").status, 200);
    auto browser =
        std::make_unique<SseClient>(server.port(), "/web/stream", std::vector<std::string>{});
    ASSERT_NE(browser->head().find("200 OK"), std::string::npos) << browser->head();

    ApiClient device(server);
    const auto refused = device.call("GET", "/api/notifications/stream");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(ApiClient::errorText(refused), "Too many open notification streams");

    // Closing the browser's stream frees its place only once the server notices, hence the
    // repeated attempts. A refused attempt is dropped when the next one replaces it.
    browser.reset();
    std::unique_ptr<SseClient> deviceStream;
    ASSERT_TRUE(base::testing::waitUntil(
        [&] {
            deviceStream = std::make_unique<SseClient>(
                server.port(),
                "/api/notifications/stream",
                std::vector<std::string>{"Authorization: Bearer device-token-1"});
            return deviceStream->head().find("200 OK") != std::string::npos;
        },
        10s,
        "a device stream admitted in the place of the browser's"));
    // The opposite direction: now the device stream holds the only place and the browser is
    // refused.
    const auto second = get(server, "/web/stream");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(ApiClient::errorText(second), "Too many open notification streams");
}

}  // namespace
}  // namespace wgk::testing
