// Several server processes behind a load balancer on one PostgreSQL with a synchronous standby,
// as installations run them (Topology). Each test builds its own installation: some end it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/testing/wait.hpp"
#include "sse_client.hpp"
#include "topology_fixture.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Throws if the body is not JSON, so tests check the status first.
boost::json::value json(const HttpReply& r) {
    return boost::json::parse(r.body);
}

std::string syncBody(const std::string& itemId) {
    return R"({"items":[{"id":")" + itemId + R"(","listId":"l"}]})";
}

// An event stream through the balancer that opens again where it ended (with Last-Event-ID)
// whenever the process serving it goes away, as a browser's EventSource does.
class ResumingStream {
public:
    // Keeps a reference to `topology`, which has to outlive the stream.
    ResumingStream(const Topology& topology, std::string device)
        : topology_(topology), device_(std::move(device)) {
        open("");
    }

    /// Waits until an event for `entityId` arrived, resuming as needed.
    bool waitForEntity(const std::string& entityId, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // Waits in slices of 200 ms, so that a closed connection is noticed long before the
            // whole timeout is over.
            const auto& events = stream_->waitFor(seen_ + 1, 200ms);
            for (; seen_ < events.size(); ++seen_) {
                // Recorded before parsing, so a malformed event is reported once and a resume
                // continues after it.
                lastId_ = events[seen_].id;
                boost::system::error_code ec;
                const auto event = boost::json::parse(events[seen_].data, ec);
                if (ec) {
                    ADD_FAILURE() << "an event that is not JSON: [" << events[seen_].data
                                  << "] id [" << events[seen_].id << "]";
                    continue;
                }
                entities_.emplace_back(event.at("entityId").as_string());
                if (entities_.back() == entityId) {
                    // The return skips the loop's own increment; without this one the next call
                    // would take the same event again and add its entity twice.
                    ++seen_;
                    return true;
                }
            }
            // Checked after the received events are processed. An event that arrived since then is
            // not in lastId_ yet, so the resume asks for it again.
            if (stream_->closed()) {
                ++resumes_;
                open(lastId_);
            }
        }
        return false;
    }
    const std::vector<std::string>& entities() const { return entities_; }
    int resumes() const { return resumes_; }

private:
    void open(const std::string& lastId) {
        std::vector<std::string> headers{Topology::auth(), "X-Device-Id: " + device_};
        if (!lastId.empty()) headers.push_back("Last-Event-ID: " + lastId);
        stream_ = std::make_unique<SseClient>(
            topology_.balancerPort(), "/api/notifications/stream", headers);
        // seen_ indexes the events of the current SseClient, and the new one starts with an empty
        // list. lastId_ and entities_ carry on across connections.
        seen_ = 0;
    }

    const Topology& topology_;
    std::string device_;
    std::unique_ptr<SseClient> stream_;
    std::size_t seen_ = 0;
    std::string lastId_;
    // In order of arrival over all connections; an entity that arrives twice is listed twice.
    std::vector<std::string> entities_;
    int resumes_ = 0;
};

// What a client thread of a load saw: every request's outcome with its time.
struct Outcome {
    Clock::time_point started;
    // Taken after the reply, while the lock on the list is held, so the outcomes are stored in
    // ascending order of this time.
    Clock::time_point at;
    bool ok;
    std::string what;
};

// Client threads that sync a new item each and read the list in turn, through the balancer,
// until stopped.
class Load {
public:
    Load(const Topology& topology, int threads) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, &topology, t] {
                // stop_ is read between requests, so a request in flight at stop() is still
                // finished and recorded.
                for (int n = 0; !stop_; ++n) {
                    const std::string id = "t" + std::to_string(t) + "-" + std::to_string(n);
                    // Even turns write and odd turns read: thread 0 syncs t0-0, reads, syncs t0-2,
                    // and so on. Thread and turn are both in the id, so no id repeats within a
                    // load.
                    const bool write = n % 2 == 0;
                    const auto started = Clock::now();
                    // Sent before the lock is taken, so the threads' requests run side by side.
                    const auto r = write ? topology.call("POST",
                                                         "/api/sync",
                                                         syncBody(id),
                                                         {"X-Device-Id: load" + std::to_string(t)})
                                         : topology.call("GET", "/api/items/list/l");
                    std::lock_guard lock(mu_);
                    const bool ok = r.status == 200;
                    outcomes_.push_back({started,
                                         Clock::now(),
                                         ok,
                                         (write ? "sync " + id : std::string("read")) + ": " +
                                             std::to_string(r.status) + " " + r.error});
                    // A sync that failed may still have been stored. Leaving it out keeps this
                    // list to the writes that a client was told had succeeded.
                    if (ok && write) acknowledged_.push_back(id);
                }
            });
        }
    }
    // Joins the threads when an ASSERT leaves a test early; destroying a joinable std::thread
    // would end the whole program.
    ~Load() { stop(); }
    // Can be called again, as the destructor does after a test's own call: joined threads are
    // skipped.
    void stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    /// Waits until `n` more requests succeeded.
    void waitForSuccesses(std::size_t n) {
        // Counts from the moment of the call: with 350 successes so far and n = 200, it waits for
        // 550. Running out of time is recorded as a failure, but the test goes on.
        const std::size_t target = successes() + n;
        EXPECT_TRUE(base::testing::waitUntil(
            [&] { return successes() >= target; }, 30s, std::to_string(n) + " more successes"));
    }
    std::size_t successes() {
        std::lock_guard lock(mu_);
        std::size_t ok = 0;
        for (const auto& o : outcomes_) ok += o.ok ? 1 : 0;
        return ok;
    }
    // A copy made under the lock, so it can be read while the threads are still adding outcomes.
    std::vector<Outcome> outcomes() {
        std::lock_guard lock(mu_);
        return outcomes_;
    }
    std::vector<std::string> acknowledged() {
        std::lock_guard lock(mu_);
        return acknowledged_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Outcome> outcomes_;
    std::vector<std::string> acknowledged_;
    // Declared last, so the flag, the mutex and both lists exist before the first thread uses
    // them.
    std::vector<std::thread> threads_;
};

std::string failures(const std::vector<Outcome>& outcomes) {
    std::string text;
    for (const auto& o : outcomes) {
        if (!o.ok) text += o.what + "\n";
    }
    return text;
}

void createList(const Topology& topology) {
    const auto r = topology.call("POST", "/api/lists", R"({"id":"l","name":"L"})");
    // A failed ASSERT returns from this helper, not from the test that called it.
    ASSERT_EQ(r.status, 201) << r.body;
}

// The same id list as SQL text: 'a','b',...
std::string sqlList(const std::vector<std::string>& ids) {
    // An empty list gives empty text, and `IN ()` is not valid PostgreSQL, so callers first assert
    // that there are ids. The ids are not escaped and must hold no quote.
    std::string text;
    for (const auto& id : ids) text += (text.empty() ? "'" : ",'") + id + "'";
    return text;
}

TEST(Topology, TheMainFlowsWorkThroughTheBalancer) {
    Topology topology(3, {{"AUTH_DISABLED", "true"}});
    ResumingStream stream(topology, "watcher");
    // Started before the changes are made. If an ASSERT below leaves the test, the future's
    // destructor still waits for this request to end.
    auto longPoll = std::async(std::launch::async, [&] {
        HttpCall c;
        c.url = topology.url("/api/notifications/poll?wait=20&deviceId=watcher");
        c.headers = {Topology::auth()};
        c.timeout = 40s;
        return httpCall(c);
    });

    createList(topology);
    const auto field =
        topology.call("POST",
                      "/api/fields",
                      R"({"id":"what","name":"What","fieldType":"TEXT","listId":"l","order":0})");
    ASSERT_EQ(field.status, 201) << field.body;
    const auto sync = topology.call(
        "POST",
        "/api/sync",
        R"({"items":[{"id":"row1","listId":"l"}],"itemValues":[{"id":"row1-what","itemId":"row1","fieldId":"what","value":"Milk"}]})",
        {"X-Device-Id: phone"});
    ASSERT_EQ(sync.status, 200) << sync.body;
    EXPECT_GT(json(sync).at("serverTimestamp").as_int64(), 0);

    const auto polled = longPoll.get();
    ASSERT_EQ(polled.status, 200) << polled.body;
    EXPECT_FALSE(json(polled).at("notifications").as_array().empty()) << polled.body;
    // The value is the last change made, so the events of the three earlier ones should have been
    // collected by the time it arrives.
    EXPECT_TRUE(stream.waitForEntity("row1-what", 10s));
    auto entities = stream.entities();
    // Sorted because the order of arrival is not what is tested. Comparing whole lists also
    // catches an entity that was delivered twice.
    std::sort(entities.begin(), entities.end());
    EXPECT_EQ(entities, (std::vector<std::string>{"l", "row1", "row1-what", "what"}));

    // Whichever process answers, a poll sees every change: ask each once.
    for (std::size_t i = 0; i < topology.servers(); ++i) {
        HttpCall c;
        c.url = topology.serverUrl(i, "/api/notifications/poll?since=0&deviceId=laptop");
        c.headers = {Topology::auth()};
        const auto r = httpCall(c);
        ASSERT_EQ(r.status, 200) << r.body;
        // The four changes are the list l, the field what, the item row1 and its value row1-what.
        EXPECT_EQ(json(r).at("notifications").as_array().size(), 4u) << "server " << i << r.body;
    }
    const auto feed = httpGet(topology.url("/web/data"));
    ASSERT_EQ(feed.status, 200) << feed.body;
    EXPECT_NE(feed.body.find("\"Milk\""), std::string::npos) << feed.body;
}

TEST(Topology, ASigkilledProcessFailsOnlyTheRequestsItHadInFlight) {
    Topology topology(3);
    createList(topology);
    constexpr int kThreads = 6;
    Load load(topology, kThreads);
    // Makes sure that requests are flowing before the process is killed.
    load.waitForSuccesses(200);

    topology.signalServer(1, SIGKILL);
    ASSERT_TRUE(topology.server(1).wait(10s).has_value());
    // Taken after the process has been seen to end, so a request started later than this cannot
    // have reached it.
    const auto gone = Clock::now();
    ASSERT_TRUE(topology.waitForBalancerState(1, "DOWN"));
    // With server 1 out of rotation, these successes come from the two that are left.
    load.waitForSuccesses(200);
    load.stop();

    int failed = 0;
    for (const auto& o : load.outcomes()) {
        if (o.ok) continue;
        ++failed;
        // Only what reached the process before it was gone: its sockets take connections until
        // the kernel has torn it down, so a client may lose a second request in that moment, but
        // once it refuses connections the balancer sends everything on to the others.
        EXPECT_LT(o.started, gone) << o.what;
    }
    std::printf("[topology] SIGKILL of one of 3 processes: %d of %zu requests failed\n",
                failed,
                load.outcomes().size());
}

TEST(Topology, AFailoverLosesNoAcknowledgedWrite) {
    Topology topology(3);
    createList(topology);
    ResumingStream stream(topology, "watcher");
    Load load(topology, 4);
    load.waitForSuccesses(200);

    topology.killPrimary();
    topology.promoteStandby();
    // Read when the promotion script has returned, so the time without a primary is not part of
    // the 2 s allowed below.
    const auto promoted = Clock::now();
    load.waitForSuccesses(200);
    load.stop();

    Clock::time_point firstSuccess{};
    // Outcomes are stored in order of completion, so the first match is the earliest success.
    // Reads count as well as syncs.
    for (const auto& o : load.outcomes()) {
        if (o.ok && o.at > promoted) {
            firstSuccess = o.at;
            break;
        }
    }
    // A default time_point means that no request succeeded after the promotion.
    ASSERT_NE(firstSuccess, Clock::time_point{});
    EXPECT_LT(firstSuccess - promoted, 2s);

    const auto acknowledged = load.acknowledged();
    ASSERT_FALSE(acknowledged.empty());
    // The ids are distinct, so the count equals the list's size when each acknowledged item is
    // there. The query runs on the promoted standby, which the connection string now leads to.
    EXPECT_EQ(
        topology.sql("SELECT count(*) FROM items WHERE id IN (" + sqlList(acknowledged) + ")"),
        std::to_string(acknowledged.size()));

    // A stream opened before the failover carries a change made after it.
    const auto after = topology.call("POST", "/api/lists", R"({"id":"after","name":"A"})");
    ASSERT_EQ(after.status, 201) << after.body;
    // The first time this test reads the stream, so it works through the events of the whole load
    // before it gets to this one.
    EXPECT_TRUE(stream.waitForEntity("after", 20s));
    std::printf(
        "[topology] failover: %zu syncs acknowledged, all present; first success %lld ms after the "
        "promotion; the stream resumed %d times\n",
        acknowledged.size(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(firstSuccess - promoted).count()),
        stream.resumes());
}

// Each process in turn gets SIGTERM, drains, stops and starts again, as a rolling upgrade does
// it, while clients sync, read and follow streams through the balancer.
TEST(Topology, ARollingRestartUnderLoadFailsNoRequest) {
    // 1000 ms is the "1 s" expected in the draining message below.
    Topology topology(3, {{"SHUTDOWN_DRAIN_MS", "1000"}});
    createList(topology);
    // Each follows the run on its own thread, resuming wherever its process went away, until
    // it sees the change made last.
    constexpr const char* kLast = "after-the-restarts";
    // Held by pointer, so the address given to each thread stays valid when the vector grows.
    // `followed` is declared later and so destroyed first: its futures wait for their threads
    // while the streams still exist.
    std::vector<std::unique_ptr<ResumingStream>> streams;
    std::vector<std::future<bool>> followed;
    for (const char* device : {"watcher1", "watcher2"}) {
        streams.push_back(std::make_unique<ResumingStream>(topology, device));
        followed.push_back(std::async(std::launch::async, [stream = streams.back().get()] {
            return stream->waitForEntity(kLast, 180s);
        }));
    }
    constexpr int kThreads = 8;
    Load load(topology, kThreads);
    load.waitForSuccesses(200);

    const auto started = Clock::now();
    std::vector<long long> restartMs;
    for (std::size_t i = 0; i < topology.servers(); ++i) {
        SCOPED_TRACE("server " + std::to_string(i));
        const auto signalled = Clock::now();
        topology.signalServer(i, SIGTERM);
        // Waits for DOWN before waiting for the exit, as the server is to leave the rotation while
        // it is still draining.
        ASSERT_TRUE(topology.waitForBalancerState(i, "DOWN"));
        const auto status = topology.server(i).wait(30s);
        ASSERT_TRUE(status.has_value()) << "server " << i << " kept running";
        EXPECT_EQ(*status, 0) << topology.server(i).err();
        // Read before startServer replaces the Process object and its output with it.
        const auto out = topology.server(i).out();
        const auto draining = out.find("Wgkonni server draining for 1 s on SIGTERM\n");
        EXPECT_NE(draining, std::string::npos) << out;
        // Searching from `draining` checks the order of the two messages. If the first is missing,
        // the search starts at npos and fails as well.
        EXPECT_NE(out.find("Wgkonni server stopped on SIGTERM\n", draining), std::string::npos)
            << out;
        topology.startServer(i);
        // The next server is signalled after this one is UP again and 100 more requests have
        // succeeded, so two servers remain to carry the load during each restart.
        ASSERT_TRUE(topology.waitForBalancerState(i, "UP"));
        // Measured before the wait for successes, so the figure covers SIGTERM to UP alone.
        restartMs.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled)
                .count());
        load.waitForSuccesses(100);
    }
    const auto restarted = Clock::now();
    load.stop();

    // Made after the load has stopped, so it follows every acknowledged sync. A stream that has
    // reached it should have received their events already.
    const auto last =
        topology.call("POST", "/api/lists", std::string(R"({"id":")") + kLast + R"(","name":"L"})");
    ASSERT_EQ(last.status, 201) << last.body;
    // get() also ends each follower's use of its stream, which makes it possible to read
    // entities() and resumes() from this thread below.
    for (auto& f : followed) EXPECT_TRUE(f.get()) << "a stream never saw the last change";

    const auto outcomes = load.outcomes();
    const auto failed =
        std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return !o.ok; });
    EXPECT_EQ(failed, 0) << failures(outcomes);
    // The balancer took each process out of rotation before its port closed: no connection
    // had to be tried again, which a balancer or client without retries would have failed.
    long retries = 0;
    // The same balancer process runs through all the restarts, so its counters cover the whole
    // test.
    for (std::size_t i = 0; i < topology.servers(); ++i) retries += topology.balancerRetries(i);
    EXPECT_EQ(retries, 0) << "connections the balancer had to try again";
    const auto acknowledged = load.acknowledged();
    ASSERT_FALSE(acknowledged.empty());
    EXPECT_EQ(
        topology.sql("SELECT count(*) FROM items WHERE id IN (" + sqlList(acknowledged) + ")"),
        std::to_string(acknowledged.size()));
    // Each stream saw every acknowledged sync, whichever processes served it.
    int resumes = 0;
    for (const auto& stream : streams) {
        resumes += stream->resumes();
        // A set, because an event may be delivered again after a resume. Repeats are accepted
        // here; an id that never arrived is what counts as missing.
        const std::set<std::string> seen(stream->entities().begin(), stream->entities().end());
        std::size_t missing = 0;
        for (const auto& id : acknowledged) missing += seen.count(id) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged syncs";
    }

    std::string perRestart;
    for (const long long ms : restartMs) {
        // Joins the times with commas: 1800 and 1900 become "1800 ms, 1900 ms".
        perRestart += (perRestart.empty() ? "" : ", ") + std::to_string(ms) + " ms";
    }
    std::printf(
        "[topology] rolling restart of 3 processes under %d client threads: %zu requests, %lld "
        "failed, %ld retried by the balancer, %zu syncs acknowledged, all present; %lld ms in all "
        "(SIGTERM to UP: %s); the 2 streams resumed %d times and missed nothing\n",
        kThreads,
        outcomes.size(),
        static_cast<long long>(failed),
        retries,
        acknowledged.size(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(restarted - started).count()),
        perRestart.c_str(),
        resumes);
}

}  // namespace
}  // namespace wgk::testing
