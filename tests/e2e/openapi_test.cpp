/*
 * Checks a server's replies against the OpenAPI document that the same program publishes, and its
 * readiness messages to a service manager. The reply tests call many routes, successes and
 * refusals alike, and record each reply in a ReplyLog under the document's path template. At the
 * end they fetch the document and hand both to an external checker process, whose exit status
 * decides. The readiness tests bind a datagram socket, give its name to the server as
 * NOTIFY_SOCKET, and follow the messages through start, SIGTERM and exit.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "api_client.hpp"
#include "support/fake_identity.hpp"
#include "support/process.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Replies of a running server, each recorded with the document operation it answers, then
// checked in one go against the document that server publishes (tests/e2e/check_replies.py).
class ReplyLog {
public:
    // The path is the template as the document writes it, such as "/api/lists/{id}", not the URL
    // that was called; the checker needs it to find the operation.
    void add(const std::string& method, const std::string& path, const HttpReply& r) {
        boost::json::object e;
        e["method"] = method;
        e["path"] = path;
        e["status"] = r.status;
        e["contentType"] = r.header("Content-Type");
        boost::json::error_code ec;
        // An empty body is recorded as null. Parsing with an error code does not throw, so a reply
        // that is not JSON is reported and the test goes on to the next route.
        e["body"] = r.body.empty() ? boost::json::value(nullptr) : boost::json::parse(r.body, ec);
        if (ec) ADD_FAILURE() << method << " " << path << ": reply is not JSON: " << r.body;
        replies_.push_back(std::move(e));
    }

    /// Fails the test with the checker's findings.
    void check(const std::string& document) {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array. The
        // directory it makes is new, which keeps parallel runs apart.
        char dir[] = "/tmp/wgk-openapi-XXXXXX";
        // The ASSERTs in this function leave only the function itself; the calling test runs on,
        // already marked as failed.
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const std::string docPath = std::string(dir) + "/openapi.json";
        const std::string repliesPath = std::string(dir) + "/replies.json";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before the checker starts.
        std::ofstream(docPath) << document;
        std::ofstream(repliesPath) << boost::json::serialize(replies_);
        Process checker(WGK_PYTHON, baseEnv(), dir, {WGK_REPLY_CHECKER, docPath, repliesPath});
        const auto status = checker.wait(60s);
        ASSERT_TRUE(status.has_value()) << "the checker did not finish";
        // The checker's output becomes the failure message, so its findings appear in the test
        // log.
        EXPECT_EQ(*status, 0) << checker.out() << checker.err();
        ::unlink(docPath.c_str());
        ::unlink(repliesPath.c_str());
        ::rmdir(dir);
    }

private:
    boost::json::array replies_;
};

// Sends an empty object, so two calls to one path differ only in the secret. The reply is not
// recorded here; callers add it to their log.
HttpReply internalPut(RunningServer& server, const std::string& path, const std::string& secret) {
    HttpCall c;
    c.method = "PUT";
    c.url = server.url(path);
    c.headers = {"Content-Type: application/json", "X-Internal-Auth: " + secret};
    c.body = "{}";
    return httpCall(c);
}

TEST(OpenApi, TheDocumentIsServedWithATag) {
    RunningServer server;
    const auto r = httpGet(server.url("/api/openapi.json"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto doc = boost::json::parse(r.body).as_object();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    const std::string tag = r.header("ETag");
    // Without a tag the conditional request below would prove nothing, so the test stops here.
    ASSERT_FALSE(tag.empty());
    const auto again = httpGet(server.url("/api/openapi.json"), {"If-None-Match: " + tag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // A tag that does not match must bring the full document again, not a 304.
    EXPECT_EQ(httpGet(server.url("/api/openapi.json"), {"If-None-Match: W/\"other\""}).status, 200);
}

// The replies of the data, sync, feed and auth routes, successes and errors, match the schemas
// of the document the server publishes.
TEST(OpenApi, RepliesMatchTheDocument) {
    // AUTH_DISABLED opens the routes that need a session; SECRET is the value the internal routes
    // compare with further down.
    RunningServer open(Env{{"AUTH_DISABLED", "true"}, {"SECRET", "s3cret"}});
    ApiClient device(open);
    ReplyLog log;
    // Takes both the real path and its template: "/api/lists/l1" is requested but recorded as
    // "/api/lists/{id}". Requests go out as device phone-1.
    auto call = [&](const std::string& method,
                    const std::string& path,
                    const std::string& tmpl,
                    const std::string& body = "") {
        auto r = device.call(method, path, body, {"X-Device-Id: phone-1"});
        log.add(method, tmpl, r);
        return r;
    };

    // The two timestamps are deliberately unlike, one a string of digits and one a number with an
    // exponent; both forms are accepted. The list l1 is the parent of the fields and items that
    // follow, so this call has to come first.
    EXPECT_EQ(
        call("POST",
             "/api/lists",
             "/api/lists",
             R"({"id":"l1","name":"Groceries","createdAt":"1718000000000","updatedAt":1.7e12})")
            .status,
        201);
    EXPECT_EQ(call("GET", "/api/lists", "/api/lists").status, 200);
    EXPECT_EQ(call("GET", "/api/lists/l1", "/api/lists/{id}").status, 200);
    EXPECT_EQ(call("PUT", "/api/lists/l1", "/api/lists/{id}", R"({"name":"Shop"})").status, 200);
    EXPECT_EQ(call("POST",
                   "/api/fields",
                   "/api/fields",
                   R"({"id":"f1","listId":"l1","name":"What","order":1,"deviceId":"phone-1"})")
                  .status,
              201);
    // Leaves out order and deviceId, which f1 above gave, so the reply is also checked for a field
    // created with fewer members.
    EXPECT_EQ(call("POST", "/api/fields", "/api/fields", R"({"id":"f2","listId":"l1","name":"N"})")
                  .status,
              201);
    EXPECT_EQ(call("GET", "/api/fields/list/l1", "/api/fields/list/{listId}").status, 200);
    EXPECT_EQ(call("PUT", "/api/fields/f2", "/api/fields/{id}", R"({"name":"How many"})").status,
              200);
    EXPECT_EQ(call("POST", "/api/items", "/api/items", R"({"id":"i1","listId":"l1"})").status, 201);
    EXPECT_EQ(call("POST", "/api/items", "/api/items", R"({"id":"i2","listId":"l1"})").status, 201);
    EXPECT_EQ(call("GET", "/api/items/list/l1", "/api/items/list/{listId}").status, 200);
    // An update without a body is accepted.
    EXPECT_EQ(call("PUT", "/api/items/i1", "/api/items/{id}").status, 200);
    // Needs both i1 and f1 from above. Unlike the other creating calls, this route answers 200,
    // not 201.
    EXPECT_EQ(call("POST",
                   "/api/items/values",
                   "/api/items/values",
                   R"({"id":"v1","itemId":"i1","fieldId":"f1","value":"Milk","updatedAt":5})")
                  .status,
              200);
    EXPECT_EQ(call("GET", "/api/items/i1/values", "/api/items/{itemId}/values").status, 200);
    // A second device's changes, so that the poll has events to show.
    const auto synced = device.call(
        "POST",
        "/api/sync",
        R"({"lists":[{"id":"l2","name":"Other","createdAt":1,"updatedAt":2}],)"
        R"("fields":[{"id":"f3","listId":"l2","name":"F","fieldType":"","order":0}],)"
        R"("items":[{"id":"i3","listId":"l2","updatedAt":3,"isDeleted":false}],)"
        R"("itemValues":[{"id":"v3","itemId":"i3","fieldId":"f3","value":"x","updatedAt":4},)"
        R"({"id":"v4","itemId":"i3","fieldId":"nope","value":"y"}],"deviceId":"laptop"})");
    log.add("POST", "/api/sync", synced);
    ASSERT_EQ(synced.status, 200);
    // The value v4 names the field "nope", which does not exist, so it comes back as the one
    // orphan while the sync still succeeds. v3 is accepted although its item and field arrive in
    // the same request.
    EXPECT_EQ(ApiClient::json(synced).at("orphanItemValues").as_array().size(), 1u);
    EXPECT_EQ(call("POST", "/api/sync", "/api/sync", R"({"lastSyncTimestamp":"1"})").status, 200);
    const auto poll = call("GET", "/api/notifications/poll?since=0", "/api/notifications/poll");
    ASSERT_EQ(poll.status, 200);
    EXPECT_FALSE(ApiClient::json(poll).at("notifications").as_array().empty());
    // The cursor lies far beyond any event made here, so there is nothing to deliver and the reply
    // is that of a wait that ran out.
    const auto waited = call(
        "GET", "/api/notifications/poll?since=99999999999999&wait=1", "/api/notifications/poll");
    EXPECT_EQ(waited.status, 200);
    EXPECT_EQ(call("GET", "/api/notifications/poll?wait=soon", "/api/notifications/poll").status,
              400);
    // A bad cursor is refused with an ordinary JSON reply. An accepted stream would stay open and
    // leave no single body to record.
    const auto badCursor =
        device.call("GET", "/api/notifications/stream", "", {"Last-Event-ID: yesterday"});
    log.add("GET", "/api/notifications/stream", badCursor);
    EXPECT_EQ(badCursor.status, 400);
    const auto badWebCursor = httpGet(open.url("/web/stream"), {"Last-Event-ID: yesterday"});
    log.add("GET", "/web/stream", badWebCursor);
    EXPECT_EQ(badWebCursor.status, 400);

    // Sends neither token nor device header, unlike the calls above. That suits the routes open to
    // a browser, and lets the device route /api/lists show its 401.
    auto plain = [&](const std::string& path, const std::string& tmpl) {
        const auto r = httpGet(open.url(path));
        log.add("GET", tmpl, r);
        return r;
    };
    EXPECT_EQ(plain("/web/data", "/web/data").status, 200);
    EXPECT_EQ(plain("/api/auth/status", "/api/auth/status").status, 200);
    EXPECT_EQ(plain("/api/auth/token/status", "/api/auth/token/status").status, 200);
    EXPECT_EQ(plain("/api/auth/totp/status", "/api/auth/totp/status").status, 200);
    EXPECT_EQ(plain("/api/auth/users", "/api/auth/users").status, 200);
    EXPECT_EQ(plain("/api/tech-stack", "/api/tech-stack").status, 200);
    EXPECT_EQ(plain("/api/info", "/api/info").status, 200);
    EXPECT_EQ(plain("/health", "/health").status, 200);
    EXPECT_EQ(plain("/ready", "/ready").status, 200);
    // Without a token, and with an unknown one.
    EXPECT_EQ(plain("/api/lists", "/api/lists").status, 401);
    const auto stranger = httpGet(open.url("/api/lists"), {"Authorization: Bearer nobody"});
    EXPECT_EQ(stranger.status, 401);
    log.add("GET", "/api/lists", stranger);

    // Errors are recorded under the same templates as successes; the status stored with each reply
    // tells them apart.
    EXPECT_EQ(call("GET", "/api/lists/missing", "/api/lists/{id}").status, 404);
    EXPECT_EQ(call("GET", "/api/lists/l1/digest", "/api/lists/{id}/digest").status, 200);
    EXPECT_EQ(call("GET", "/api/lists/missing/digest", "/api/lists/{id}/digest").status, 404);
    // An unknown id in a batch does not fail the whole request, while the empty batch below is
    // refused.
    EXPECT_EQ(
        call("POST", "/api/digests", "/api/digests", R"({"listIds":["l1","missing"]})").status,
        200);
    EXPECT_EQ(call("POST", "/api/digests", "/api/digests", R"({"listIds":[]})").status, 400);
    EXPECT_EQ(call("PUT", "/api/items/missing", "/api/items/{id}").status, 404);
    EXPECT_EQ(call("POST", "/api/lists", "/api/lists", "not json").status, 400);
    EXPECT_EQ(call("POST", "/api/lists", "/api/lists", R"({"id":"l9"})").status, 400);
    // Valid JSON of the wrong shape: "lists" has to be an array, not an object.
    EXPECT_EQ(call("POST", "/api/sync", "/api/sync", R"({"lists":{}})").status, 400);
    EXPECT_EQ(call("POST", "/api/items/values", "/api/items/values", R"({"id":"v9"})").status, 400);
    {
        const auto r = internalPut(open, "/api/core-services/internal", "wrong");
        EXPECT_EQ(r.status, 401);
        log.add("PUT", "/api/core-services/internal", r);
    }
    {
        const auto r = internalPut(open, "/api/core-services/internal", "s3cret");
        EXPECT_EQ(r.status, 200);
        log.add("PUT", "/api/core-services/internal", r);
    }
    {
        const auto r = internalPut(open, "/api/auth/access/internal", "wrong");
        EXPECT_EQ(r.status, 401);
        log.add("PUT", "/api/auth/access/internal", r);
    }

    // Deletions come last because the calls above need these records. The item and the field go
    // before their list, so that they still exist when their own turn comes.
    EXPECT_EQ(call("DELETE", "/api/items/i2", "/api/items/{id}").status, 200);
    EXPECT_EQ(call("DELETE", "/api/fields/f1", "/api/fields/{id}").status, 200);
    EXPECT_EQ(call("DELETE", "/api/lists/l1", "/api/lists/{id}").status, 200);
    EXPECT_EQ(call("DELETE", "/api/fields/missing", "/api/fields/{id}").status, 404);

    // Login required, no session: the session guard's envelope; and the status route while
    // the identity service has no address yet.
    RunningServer guarded(Env{{"SECRET", "s3cret"}});
    for (const auto* path :
         {"/web/data", "/web/stream", "/api/auth/token/status", "/api/tech-stack"}) {
        const auto r = httpGet(guarded.url(path));
        EXPECT_EQ(r.status, 401) << path;
        log.add("GET", path, r);
    }
    {
        const auto r = httpGet(guarded.url("/api/auth/status"));
        EXPECT_EQ(r.status, 500);
        log.add("GET", "/api/auth/status", r);
    }

    // The guarded server's replies are in the same log, so they too are held against this
    // document.
    const auto doc = httpGet(open.url("/api/openapi.json"));
    ASSERT_EQ(doc.status, 200);
    log.check(doc.body);
}

// The auth routes with an identity service behind them: the user records, the managed-user
// list, the login refusals and the session routes' replies.
TEST(OpenApi, AuthRepliesMatchTheDocument) {
    // Declared before the server so that it is destroyed after it; the server has the fake's
    // address for its whole life.
    FakeIdentity veyra;
    const std::string user =
        R"({"user":{"id":7,"username":"alice","email":"alice@example.com","role":"admin",)"
        R"("totp_enabled":false}})";
    veyra.answer("GET /api/me", jsonAnswer(200, user));
    veyra.answer("GET /api/setup-status", jsonAnswer(200, R"({"setup_required":false})"));
    veyra.answer("POST /api/login", jsonAnswer(200, user));
    veyra.answer("POST /api/logout", jsonAnswer(200, "{}"));
    // Two unlike records: one with a capitalised role and a creation time with fraction and
    // offset, the other with no creation time at all. The reply has to fit the schema for both.
    veyra.answer("GET /api/admin/users",
                 jsonAnswer(200,
                            R"({"users":[{"id":1,"username":"a","email":"a@x","role":"Admin",)"
                            R"("created_at":"2024-01-02T03:04:05.500+02:00"},)"
                            R"({"id":3,"username":"c","email":"c@x","role":"admin"}]})"));
    RunningServer server(Env{{"SECRET", "s3cret"}, {"VEYRA_URL", veyra.url()}});
    ReplyLog log;
    // The template defaults to the path itself and is passed only where the path contains a value,
    // as for "/api/auth/users/x".
    auto send = [&](const std::string& method,
                    const std::string& path,
                    const std::string& body = "",
                    const std::string& tmpl = "") {
        HttpCall c;
        c.method = method;
        c.url = server.url(path);
        c.headers = {"Cookie: auth_session=sess"};
        if (!body.empty()) {
            c.headers.push_back("Content-Type: application/json");
            c.body = body;
            c.sendBody = true;
        }
        auto r = httpCall(c);
        log.add(method, tmpl.empty() ? path : tmpl, r);
        return r;
    };

    EXPECT_EQ(send("GET", "/api/auth/status").status, 200);
    EXPECT_EQ(send("POST", "/api/auth/login", R"({"identifier":"alice","password":"pw"})").status,
              200);
    EXPECT_EQ(send("POST", "/api/auth/login", "{not json").status, 400);
    // Replaces the fake's earlier login answer. The same credentials that succeeded above now get
    // a 401, so the difference comes from the identity service alone.
    veyra.answer("POST /api/login",
                 jsonAnswer(401, R"({"error":"totp required","totp_required":true})"));
    EXPECT_EQ(send("POST", "/api/auth/login", R"({"identifier":"alice","password":"pw"})").status,
              401);
    veyra.answer("POST /api/login", jsonAnswer(401, R"({"error":"bad password"})"));
    EXPECT_EQ(send("POST", "/api/auth/login", R"({"identifier":"alice","password":"no"})").status,
              401);
    EXPECT_EQ(send("GET", "/api/auth/users").status, 200);
    // The id "x" is not a number, so the request is refused although its body is well formed.
    EXPECT_EQ(
        send("PUT", "/api/auth/users/x", R"({"role":"admin"})", "/api/auth/users/{id}").status,
        400);
    EXPECT_EQ(send("GET", "/api/auth/totp/status").status, 200);
    EXPECT_EQ(send("POST", "/api/auth/token/regenerate").status, 200);
    EXPECT_EQ(send("GET", "/api/auth/token/status").status, 200);
    EXPECT_EQ(send("GET", "/web/data").status, 200);
    // Logging out comes last because the calls before it rely on the session.
    EXPECT_EQ(send("POST", "/api/auth/logout").status, 200);

    const auto doc = httpGet(server.url("/api/openapi.json"));
    ASSERT_EQ(doc.status, 200);
    log.check(doc.body);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    NotifySocket() {
        // A leading "@" is systemd's way of writing a name in Linux's abstract socket namespace,
        // which leaves no file behind. The process id keeps parallel runs apart; within one
        // process only one such socket can be bound at a time.
        name_ = "@wgk-e2e-notify-" + std::to_string(::getpid());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies from the second character on. The first byte of sun_path stays zero from the
        // initialisation, and that zero marks the name as abstract.
        std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
        // The length must cover exactly the name, because in an abstract name trailing zeros count
        // as part of it. With process id 1234 the name is 20 bytes long, its leading zero
        // included.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        // The result is stored because gtest's ASSERT macros cannot be used in a constructor; the
        // tests check bound() instead.
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& name() const { return name_; }
    bool bound() const { return bound_; }
    /// The next datagram, or "" after `timeout`.
    std::string receive(std::chrono::seconds timeout) {
        // Pass at least one second: a zero SO_RCVTIMEO means waiting without limit.
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        // One recv takes one datagram, so messages never run together.
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(Readiness, TheServiceManagerHearsReadyOnceListeningAndStoppingOnSigterm) {
    // Bound before the server starts, so that the first message finds a receiver.
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    RunningServer server(Env{{"NOTIFY_SOCKET", manager.name()}});
    // RunningServer returns once the server has said it listens; READY=1 comes right after.
    EXPECT_EQ(manager.receive(5s), "READY=1");
    EXPECT_EQ(httpGet(server.url("/health")).status, 200);
    ASSERT_EQ(::kill(server.process().pid(), SIGTERM), 0);
    EXPECT_EQ(manager.receive(5s), "STOPPING=1");
    const auto status = server.process().wait(30s);
    ASSERT_TRUE(status.has_value());
    // Exit status 0 shows that the server shut itself down in order rather than being killed by
    // the signal.
    EXPECT_EQ(*status, 0);
}

TEST(Readiness, TheServiceManagerHearsStoppingOnceWhenTheDrainBegins) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    // The drain lasts 60 seconds, far longer than the 5 seconds allowed for the message below, so
    // a message sent only at its end would be missed.
    RunningServer server(Env{{"NOTIFY_SOCKET", manager.name()}, {"SHUTDOWN_DRAIN_MS", "60000"}});
    EXPECT_EQ(manager.receive(5s), "READY=1");
    ASSERT_EQ(::kill(server.process().pid(), SIGTERM), 0);
    // Long before the drain would end.
    EXPECT_EQ(manager.receive(5s), "STOPPING=1");
    // During the drain the server still answers requests, but reports itself as not ready.
    EXPECT_EQ(httpGet(server.url("/ready")).status, 503);
    // A second SIGTERM cuts the drain short: the server has to exit within 20 seconds although
    // most of the minute is left.
    ASSERT_EQ(::kill(server.process().pid(), SIGTERM), 0);
    const auto status = server.process().wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // The process has ended, so a second message would already be queued on the socket.
    EXPECT_EQ(manager.receive(1s), "") << "told twice";
}

}  // namespace
}  // namespace wgk::testing
