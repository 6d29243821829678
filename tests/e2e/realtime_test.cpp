/*
 * Checks that a change reaches waiting clients over event streams and long polls, whichever server
 * process took the write, and that reconnects, a lost database and a shutdown do not lose or
 * repeat it. Most tests write through one process or straight into the database and compare what
 * the listeners receive, in order. A listener has to be connected before the write it should see;
 * where a long poll is involved, the server's count of waiters confirms this. To show that nothing
 * further arrives, a test waits briefly for one event more than is due.
 */
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_client.hpp"
#include "base/testing/wait.hpp"
#include "sse_client.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;

// Throws, and so fails the test, when the data is not JSON or has no entityId.
std::string entityOf(const SseEvent& e) {
    return std::string(boost::json::parse(e.data).at("entityId").as_string());
}

constexpr const char* kToken = "device-token-1";
// A whole header line, as the stream client and curl take it; the writer takes the bare token.
const std::string kAuth = std::string("Authorization: Bearer ") + kToken;

// Two server processes on one database: A takes the writes, B serves the listeners.
class Realtime : public ::testing::Test {
protected:
    // A has to be running first, because B is pointed at its database. B alone gets a metrics
    // token, as the waiters are counted there.
    void SetUp() override {
        a_ = std::make_unique<RunningServer>();
        b_ = std::make_unique<RunningServer>(std::map<std::string, std::string>{
            {"DATABASE_URL", a_->db().url()}, {"METRICS_TOKEN", kMetricsToken}});
        writer_ = std::make_unique<ApiClient>(*a_, kToken);
    }

    // Writes through A. An empty device sends no X-Device-Id header.
    void createList(const std::string& id, const std::string& device) {
        std::vector<std::string> headers;
        if (!device.empty()) headers.push_back("X-Device-Id: " + device);
        // The pool may first meet a connection the database dropped; the write is retried then.
        EXPECT_TRUE(base::testing::waitUntil(
            [&] {
                // 200 is accepted beside 201 because an earlier attempt may have stored the list
                // although its reply reported a failure. The id stays the same on each attempt.
                const auto r = writer_->call(
                    "POST", "/api/lists", R"({"id":")" + id + R"(","name":"n"})", headers);
                return r.status == 201 || r.status == 200;
            },
            10s,
            "list " + id + " to be created"));
    }

    // B's fixture database is unused: the token lives in A's, which both servers share.
    HttpReply onB(const std::string& path, std::vector<std::string> headers = {}) {
        HttpCall c;
        c.url = b_->url(path);
        c.headers = std::move(headers);
        c.headers.push_back(kAuth);
        // Longer than the longest wait a poll may ask for, 30 s, so the server ends the poll and
        // not the client.
        c.timeout = 40s;
        return httpCall(c);
    }

    // Members are destroyed in reverse order, so B stops before A, whose database it uses.
    std::unique_ptr<RunningServer> a_, b_;
    std::unique_ptr<ApiClient> writer_;
};

TEST_F(Realtime, AWriteThroughOneProcessReachesStreamsAndLongPollsOnAnother) {
    // This client offers gzip, yet the reply must come without Content-Encoding: a compressor may
    // hold small events back.
    SseClient all(b_->port(),
                  "/api/notifications/stream",
                  {kAuth, "Accept-Encoding: gzip", "X-Device-Id: tablet"});
    SseClient phone(b_->port(), "/api/notifications/stream?deviceId=phone", {kAuth});
    const std::string& head = all.head();
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;

    // The poll blocks, so it runs on a thread of its own. If an assertion ends the test early, the
    // future's destructor still waits for the poll to return.
    auto longPoll = std::async(std::launch::async, [&] {
        return onB("/api/notifications/poll?wait=20", {"X-Device-Id: tablet"});
    });
    // Both streams and the long poll wait on B before anything is written.
    ASSERT_TRUE(
        base::testing::waitUntil([&] { return b_->metric("wgk_notification_waiters") == 3.0; },
                                 10s,
                                 "the long poll to wait beside the two streams"));
    ASSERT_EQ(longPoll.wait_for(0s), std::future_status::timeout) << "the long poll did not wait";

    const auto wrote = std::chrono::steady_clock::now();
    createList("from-phone", "phone");
    const auto polled = longPoll.get();
    // Far below the 20 s asked for, so it was the write that ended the poll and not its time
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - wrote, 5s);
    ASSERT_EQ(polled.status, 200) << polled.body;
    const auto got = ApiClient::json(polled).at("notifications").as_array();
    ASSERT_EQ(got.size(), 1u) << polled.body;
    EXPECT_EQ(got[0].at("entityId").as_string(), "from-phone");

    // The tablet's own change must reach the phone's stream but not the tablet's, which the last
    // line checks.
    createList("from-tablet", "tablet");
    const auto& seen = all.waitFor(1, 10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(entityOf(seen[0]), "from-phone");
    EXPECT_EQ(boost::json::parse(seen[0].data), got[0]) << "the stream and the poll disagree";
    // Each listener leaves out its own device's changes.
    const auto& phoneSeen = phone.waitFor(1, 10s);
    ASSERT_EQ(phoneSeen.size(), 1u);
    EXPECT_EQ(entityOf(phoneSeen[0]), "from-tablet");
    // Asking for two events makes this wait the full second for one that must not come.
    EXPECT_EQ(all.waitFor(2, 1s).size(), 1u);
}

TEST_F(Realtime, AResumedStreamMissesAndRepeatsNothing) {
    // Three events share one createdAt: a cut inside the group must resume inside it.
    a_->db().exec(
        "INSERT INTO notifications (id, eventtype, entitytype, entityid, createdat) VALUES "
        "('n1', 'created', 'list', 'e1', 1000), ('n2', 'created', 'list', 'e2', 1000), "
        "('n3', 'created', 'list', 'e3', 1000), ('n4', 'created', 'list', 'e4', 1001)");
    std::vector<SseEvent> first;
    {
        SseClient s(b_->port(), "/api/notifications/stream?since=0", {kAuth});
        first = s.waitFor(4, 10s);
    }
    ASSERT_EQ(first.size(), 4u);
    std::vector<std::string> order;
    for (const auto& e : first) order.push_back(entityOf(e));
    // An id of "1000" stands for the whole group, so just its last event may carry it. Had e1
    // carried it, a client cut off there would resume after the group and miss e2 and e3.
    EXPECT_EQ(first[2].id, "1000") << "the last of a group carries the plain createdAt";
    EXPECT_EQ(first[3].id, "1001");

    // Cuts the stream after each event in turn. With cut = 1 the client has seen e1 and e2, so 4 -
    // 1 - 1 = 2 events are due, e3 and e4; with cut = 3 none are.
    for (std::size_t cut = 0; cut < first.size(); ++cut) {
        SCOPED_TRACE("resumed after " + first[cut].id);
        // The header wins over the query, as an EventSource reconnecting with its first URL.
        SseClient s(b_->port(),
                    "/api/notifications/stream?since=0",
                    {kAuth, "Last-Event-ID: " + first[cut].id});
        const auto& rest = s.waitFor(first.size() - cut - 1, 10s);
        std::vector<std::string> got;
        for (const auto& e : rest) got.push_back(entityOf(e));
        EXPECT_EQ(
            got, std::vector<std::string>(order.begin() + static_cast<long>(cut) + 1, order.end()));
        // Waits for one event more than is due; a repeated one would raise the count.
        EXPECT_EQ(s.waitFor(first.size() - cut, 300ms).size(), first.size() - cut - 1)
            << "an event came twice";
    }

    // Resuming after the last stored event must skip all four and go on to live changes.
    SseClient live(b_->port(), "/api/notifications/stream", {kAuth, "Last-Event-ID: 1001"});
    createList("later", "");
    const auto& after = live.waitFor(1, 10s);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(entityOf(after[0]), "later");

    // A malformed id is refused with an ordinary reply, not taken as a start from the beginning,
    // which would repeat old events.
    const auto bad = onB("/api/notifications/stream", {"Last-Event-ID: x1"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(ApiClient::errorText(bad), "Invalid Last-Event-ID");
}

// Keeps the order of arrival, so comparing the result finds lost, repeated and swapped events
// alike.
std::vector<std::string> entitiesOf(const std::vector<SseEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(entityOf(e));
    return out;
}

// Writers signal nothing from inside their transactions. A process's own commits wake its own
// streams, other processes hear of them by a signal after the commit, and a writer that never
// signals (here psql) is found by the fallback read.
TEST_F(Realtime, EveryWriterReachesStreamsOnEveryProcess) {
    // PostgreSQL keeps triggers of its own for constraints; tgisinternal leaves them out of the
    // count.
    EXPECT_EQ(a_->db().scalar("SELECT count(*) FROM pg_trigger WHERE tgrelid = "
                              "'notifications'::regclass AND NOT tgisinternal"),
              "0");
    // Inside this test the name onB means the stream and hides the fixture's method.
    SseClient onA(a_->port(), "/api/notifications/stream", {kAuth});
    SseClient onB(b_->port(), "/api/notifications/stream", {kAuth});
    createList("through-a", "");
    EXPECT_EQ(entitiesOf(onA.waitFor(1, 10s)), std::vector<std::string>{"through-a"});
    EXPECT_EQ(entitiesOf(onB.waitFor(1, 10s)), std::vector<std::string>{"through-a"});

    a_->db().exec(
        "INSERT INTO notifications (id, eventtype, entitytype, entityid) "
        "VALUES ('by-hand', 'created', 'list', 'through-psql')");
    // waitFor returns the events since the stream opened, not just the new ones, so each
    // expectation lists the whole history.
    const std::vector<std::string> both{"through-a", "through-psql"};
    EXPECT_EQ(entitiesOf(onA.waitFor(2, 10s)), both);
    EXPECT_EQ(entitiesOf(onB.waitFor(2, 10s)), both);

    // Built by hand because writer_ talks to A, and this write has to commit in B to test the
    // signal in the other direction.
    HttpCall viaB;
    viaB.method = "POST";
    viaB.url = b_->url("/api/lists");
    viaB.headers = {kAuth, "Content-Type: application/json"};
    viaB.body = R"({"id":"through-b","name":"n"})";
    viaB.sendBody = true;
    ASSERT_EQ(httpCall(viaB).status, 201);
    const std::vector<std::string> all{"through-a", "through-psql", "through-b"};
    EXPECT_EQ(entitiesOf(onA.waitFor(3, 10s)), all);
    EXPECT_EQ(entitiesOf(onB.waitFor(3, 10s)), all);
}

// The database goes away the way a restart takes it: every backend is cut and no connection is
// let in for a while; a change commits the moment it is back, before the listeners are.
TEST_F(Realtime, LosingTheDatabaseWhileStreamingLosesNothing) {
    SseClient onA(a_->port(), "/api/notifications/stream", {kAuth});
    SseClient onB(b_->port(), "/api/notifications/stream", {kAuth});
    createList("before", "");
    // Both streams have to be live and past the first event before the cut, so that what follows
    // tests resuming and not a first read.
    ASSERT_EQ(onA.waitFor(1, 10s).size(), 1u);
    ASSERT_EQ(onB.waitFor(1, 10s).size(), 1u);

    const std::string db = a_->db().name();
    // The name stands unquoted, so it has to be one that PostgreSQL takes without quotes. As
    // connections are barred first, no ended backend can be replaced at once.
    a_->db().execAdmin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
    a_->db().execAdmin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                       db + "' AND pid <> pg_backend_pid()");
    // Without this wait the database could be back before B had noticed the loss, and the test
    // would pass without testing a recovery.
    ASSERT_TRUE(b_->process().waitForError("[notifications] listen failed", 10s))
        << b_->process().err();
    a_->db().execAdmin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
    // Inserted straight into the table, so no server signals it. The streams have to find it by
    // reading on from where they stopped.
    a_->db().exec(
        "INSERT INTO notifications (id, eventtype, entitytype, entityid) "
        "VALUES ('gap', 'created', 'list', 'during')");
    createList("after", "");

    // The change made during the gap must come before the later one; a stream that took up just
    // new signals would miss it or deliver it late.
    const std::vector<std::string> want{"before", "during", "after"};
    EXPECT_EQ(entitiesOf(onA.waitFor(3, 20s)), want);
    EXPECT_EQ(entitiesOf(onB.waitFor(3, 20s)), want);
    EXPECT_TRUE(b_->process().waitForError("[notifications] listening again", 10s))
        << b_->process().err();
}

// A database that an earlier version set up signals from a trigger inside every writing
// transaction; a server starting on it removes the trigger and its function.
TEST_F(Realtime, StartingOnADatabaseWithTheOldTriggerRemovesIt) {
    // A and B are already running, so the old trigger is put in now and a third server is started
    // to meet it.
    a_->db().exec(
        "CREATE FUNCTION wgk_signal_notifications() RETURNS trigger LANGUAGE plpgsql AS $f$ "
        "BEGIN PERFORM pg_notify('wgk_notifications', '0'); RETURN NULL; END $f$;"
        "CREATE TRIGGER notifications_signal AFTER INSERT ON notifications "
        "FOR EACH STATEMENT EXECUTE FUNCTION wgk_signal_notifications()");
    RunningServer c(*a_, {});
    EXPECT_EQ(a_->db().scalar("SELECT count(*) FROM pg_trigger WHERE tgname = "
                              "'notifications_signal'"),
              "0");
    EXPECT_EQ(a_->db().scalar("SELECT count(*) FROM pg_proc WHERE proname = "
                              "'wgk_signal_notifications'"),
              "0");
    // The write goes through A, so C hears of it from another process with the trigger gone.
    SseClient onC(c.port(), "/api/notifications/stream", {kAuth});
    createList("after-upgrade", "");
    EXPECT_EQ(entitiesOf(onC.waitFor(1, 10s)), std::vector<std::string>{"after-upgrade"});
}

TEST_F(Realtime, CurlReceivesEventsAsTheyHappen) {
    // The -N option turns off curl's output buffering; without it an event could sit in curl
    // unseen.
    Process curl("/usr/bin/curl",
                 baseEnv(),
                 "/tmp",
                 {"-sN", "-H", kAuth, b_->url("/api/notifications/stream")});
    // The retry line shows that the stream is open. A list created earlier could be missed, as the
    // stream is asked for new changes only.
    ASSERT_TRUE(curl.waitForOutput("retry:", 10s)) << curl.err();
    createList("for-curl", "");
    EXPECT_TRUE(curl.waitForOutput("\"entityId\":\"for-curl\"", 10s)) << curl.out();
    curl.terminate();
}

TEST(RealtimeLimits, PollWaitIsCheckedAndStreamsAreCapped) {
    RunningServer server(std::map<std::string, std::string>{{"NOTIF_STREAM_LIMIT", "1"}});
    ApiClient device(server);
    // Besides empty, non-numeric, negative and fractional values, %2B5 decodes to "+5" and %205 to
    // " 5", forms that a lenient number parser accepts. The last value does not fit in 32 bits and
    // must be refused, not wrapped into range.
    for (const char* wait : {"", "abc", "31", "-1", "1.5", "%2B5", "%205", "99999999999"}) {
        SCOPED_TRACE(std::string("wait=") + wait);
        const auto r = device.call("GET", std::string("/api/notifications/poll?wait=") + wait);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(ApiClient::errorText(r), "Invalid wait: must be whole seconds from 0 to 30");
    }
    const auto started = std::chrono::steady_clock::now();
    // With nothing to report the poll lasts its full second and then answers 200 with an empty
    // list; the 900 ms leave room for timer differences.
    const auto empty = device.call("GET", "/api/notifications/poll?wait=1");
    EXPECT_EQ(empty.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_TRUE(ApiClient::json(empty).at("notifications").as_array().empty());

    // Held by a pointer so that the connection can be closed in the middle of the test. Its 200 is
    // checked first, so the single place is known to be taken.
    auto first = std::make_unique<SseClient>(
        server.port(), "/api/notifications/stream", std::vector<std::string>{kAuth});
    ASSERT_NE(first->head().find("200 OK"), std::string::npos);
    const auto second = device.call("GET", "/api/notifications/stream");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(ApiClient::errorText(second), "Too many open notification streams");

    // A client that goes away gives its place back.
    first.reset();
    EXPECT_TRUE(base::testing::waitUntil(
        [&] {
            // The server may notice the closed connection only after a while, so a refused attempt
            // is dropped and a new one made.
            SseClient again(server.port(), "/api/notifications/stream", {kAuth});
            return again.head().find("200 OK") != std::string::npos;
        },
        10s,
        "a stream admitted in the place of the client that left"));
}

// Proxies and browsers give up on a connection that stays silent for long.
TEST(RealtimeKeepAlive, ASilentStreamGetsACommentAtLeastEvery20Seconds) {
    RunningServer server;
    ApiClient device(server);
    // The start lies so far ahead that no event qualifies, which leaves comments as the only
    // traffic.
    SseClient stream(server.port(), "/api/notifications/stream?since=99999999999999", {kAuth});
    ASSERT_NE(stream.head().find("200 OK"), std::string::npos);
    EXPECT_TRUE(stream.waitForComment(20s));
    EXPECT_FALSE(stream.closed());
}

TEST(RealtimeShutdown, SigtermEndsStreamsAndLongPollsAtOnce) {
    RunningServer server(std::map<std::string, std::string>{{"METRICS_TOKEN", kMetricsToken}});
    ApiClient device(server);
    SseClient stream(server.port(), "/api/notifications/stream", {kAuth});
    ASSERT_NE(stream.head().find("200 OK"), std::string::npos);
    // The 30 s asked for exceed the limits below, and no change can qualify, so an early reply can
    // come only from the shutdown.
    auto longPoll = std::async(std::launch::async, [&] {
        return device.call("GET", "/api/notifications/poll?wait=30&since=99999999999999");
    });
    // The signal may be sent only once both are waiting, or the shutdown would find nothing to
    // end.
    ASSERT_TRUE(
        base::testing::waitUntil([&] { return server.metric("wgk_notification_waiters") == 2.0; },
                                 10s,
                                 "the long poll to wait beside the stream"));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.process().pid(), SIGTERM), 0);
    stream.waitClosed(10s);
    EXPECT_TRUE(stream.closed());
    // The waiting poll gets a proper reply, not a broken connection, and the process then exits
    // with status 0.
    EXPECT_EQ(longPoll.get().status, 200);
    const auto status = server.process().wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
    EXPECT_EQ(server.process().out().find("cut off"), std::string::npos) << server.process().out();
}

}  // namespace
}  // namespace wgk::testing
