#include "http/server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/wait.hpp"
#include "http/response.hpp"
#include "support/http_client.hpp"

namespace wgk::http {
namespace {

using namespace std::chrono_literals;

// Requests to /slow that have reached their handler.
std::atomic<int> slowStarted{0};
// Requests to /forever that have reached their handler, and to /echo that read their body.
std::atomic<int> foreverStarted{0};
std::atomic<int> echoReading{0};

// A handler per path: faults of each kind, a slow one and one that never ends by itself.
asio::awaitable<Response> testHandler(Request& req) {
    if (req.path() == "/throw") throw std::runtime_error("boom");
    if (req.path() == "/throw-int") throw 42;
    if (req.path() == "/slow") ++slowStarted;
    if (req.path() == "/forever") ++foreverStarted;
    if (req.path() == "/slow" || req.path() == "/forever") {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(req.path() == "/slow" ? 400ms : 1h);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (req.path() == "/echo") {
        // Reads its body only after a pause, by which time the client has sent it.
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        ++echoReading;
        auto body = co_await req.readBody(1024);
        co_return textResponse(200, body ? std::string(*body) : "no body");
    }
    if (req.path() == "/stream") {
        // Two pieces a moment apart, then nothing until the client or the server ends it.
        Response res = textResponse(200, "");
        res.stream = [](BodyWriter& out) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            if (!co_await out.write("one")) co_return;
            timer.expires_after(300ms);
            co_await timer.async_wait(asio::use_awaitable);
            if (!co_await out.write("two")) co_return;
            timer.expires_after(1h);
            co_await timer.async_wait(asio::use_awaitable);
        };
        co_return res;
    }
    co_return textResponse(200, "ok");
}

// The server on its own thread, with a raw client in the test's. Without `accepting` it listens
// but takes no connection, so that they wait in the kernel's backlog.
class ServerLoop {
public:
    explicit ServerLoop(ServerOptions options = {}, bool accepting = true)
        : server_({&io_}, testHandler, options), idle_(asio::make_work_guard(io_)) {
        EXPECT_TRUE(server_.listen("0").has_value());
        // Read before the loop runs: the acceptor is the loop's once it does.
        port_ = server_.localPort();
        if (accepting) served_ = asio::co_spawn(io_, server_.serve(), asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServerLoop() {
        io_.stop();
        thread_.join();
    }
    std::size_t shutdown(std::chrono::milliseconds grace) {
        return asio::co_spawn(io_, server_.shutdown(grace), asio::use_future).get();
    }
    std::future<std::size_t> shutdownLater(std::chrono::milliseconds grace) {
        return asio::co_spawn(io_, server_.shutdown(grace), asio::use_future);
    }
    int connect() const { return testing::connectLoopback(port_); }
    std::future<base::Result<void>>& served() { return served_; }
    const HttpServer& server() const { return server_; }

private:
    asio::io_context io_;
    HttpServer server_;
    asio::executor_work_guard<asio::io_context::executor_type> idle_;
    unsigned short port_ = 0;
    std::future<base::Result<void>> served_;
    std::thread thread_;
};

bool sendAll(int fd, std::string_view bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Sends `request` and reads until the peer closes or `timeout` passes.
std::string exchange(int fd, const std::string& request, std::chrono::milliseconds timeout) {
    if (!request.empty()) sendAll(fd, request);
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
        const auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads until the bytes received hold `marker` (returning them), the peer closes or `timeout`
// passes.
std::string receiveUntil(int fd, std::string_view marker, std::chrono::milliseconds timeout) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
        const auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

int countOf(std::string_view text, std::string_view part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A 200 reply whose bytes end with `end`.
void expectOkEndingWith(const std::string& reply, std::string_view end) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with(end)) << reply;
}

// Each time limit ends only what it limits: clients that stall are cut off once it passes,
// and a handler slower than the header's limit still answers.
TEST(HttpServer, TimeLimitsCutOffStalledClientsButNotSlowHandlers) {
    ServerOptions options;
    // Well below the slow handler's 400 ms, so that checks of the limit fall while it runs.
    options.headerTimeout = 100ms;
    options.idleTimeout = 600ms;
    ServerLoop loop(options);
    struct Case {
        const char* name;
        std::string request;
        const char* wantReply;  // "" when the connection closes unanswered
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        {"a header that never ends", "GET / HTTP/1.1\r\nHost: a\r\n", "", 100ms},
        {"an idle keep-alive connection", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "200 OK", 600ms},
        {"a handler slower than the header limit",
         "GET /slow HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "200 OK",
         400ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = loop.connect();
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = exchange(fd, c.request, 5000ms);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        close(fd);
        if (*c.wantReply == '\0') {
            EXPECT_EQ(reply, "");
        } else {
            EXPECT_NE(reply.find(c.wantReply), std::string::npos) << reply;
        }
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, 3s);
    }
}

// A reply written at once leaves the read of the next request to that request: a pipelined
// request whose body comes later still gets it.
TEST(HttpServer, APipelinedRequestReadsItsLaterBody) {
    ServerLoop loop;
    const int fd = loop.connect();
    const std::string first =
        "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, first));
    std::string reply;
    ASSERT_TRUE(base::testing::waitUntil(
        [&] { return (reply += exchange(fd, "", 0ms)).ends_with("\r\n\r\nok\n"); },
        5s,
        "the first reply before the second request's body"));
    reply += exchange(fd, "hello", 3s);
    close(fd);
    expectOkEndingWith(reply, "\r\n\r\nhello\n");
}

// A client may send a chunked body in pieces of any size, down to a byte.
TEST(HttpServer, AnEmptyChunkedBodySentAByteAtATimeIsRead) {
    ServerLoop loop;
    const int fd = loop.connect();
    const std::string header =
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    const int reading = echoReading;
    ASSERT_TRUE(sendAll(fd, header));
    ASSERT_TRUE(base::testing::waitUntil(
        [&] { return echoReading > reading; }, 5s, "the handler to read its body"));
    // A slow client on purpose: nothing shows a piece was read, so a pause keeps each apart.
    constexpr auto kPieceGap = 50ms;
    for (const std::string_view piece : {"0\r\n", "\r"}) {
        ASSERT_TRUE(sendAll(fd, piece));
        std::this_thread::sleep_for(kPieceGap);
    }
    const auto reply = exchange(fd, "\n", 3s);
    close(fd);
    expectOkEndingWith(reply, "\r\n\r\n\n");
}

// A connection serves another request only when the client allows it and the next request
// can be read: a body its handler left unread is read past, up to a limit, unless the client
// waits for "100 Continue" before it sends the body.
TEST(HttpServer, KeepsAConnectionOnlyWhenTheNextRequestCanBeRead) {
    ServerLoop loop;
    const std::string last = "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int wantReplies;
    };
    const Case cases[] = {
        {"HTTP/1.1 keeps it", "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n" + last, 2},
        {"HTTP/1.1 asked to close", last, 1},
        {"HTTP/1.0 closes it", "GET /ok HTTP/1.0\r\n\r\n", 1},
        {"HTTP/1.0 asked to keep it",
         "GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + last,
         2},
        {"an unread body",
         "POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + last,
         2},
        {"an unread chunked body",
         "POST /ok HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
             last,
         2},
        {"an unread body too long to read past",
         "POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n",
         1},
        {"a body the client holds back until asked",
         "POST /ok HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = loop.connect();
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        const auto reply = exchange(fd, c.request, 5s);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        close(fd);
        EXPECT_EQ(countOf(reply, " 200 OK\r\n"), c.wantReplies) << reply;
        EXPECT_EQ(countOf(reply, "100 Continue"), 0) << reply;
        EXPECT_LT(elapsed, 3s) << "the connection stayed open";
    }
}

// A client that waits for "100 Continue" is asked for its body when the handler reads it.
TEST(HttpServer, AHandlerReadingTheBodyAsksTheClientToContinue) {
    ServerLoop loop;
    const int fd = loop.connect();
    ASSERT_TRUE(sendAll(fd,
                        "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                        "Content-Length: 5\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(receiveUntil(fd, "\r\n\r\n", 3s), "HTTP/1.1 100 Continue\r\n\r\n");
    const auto reply = exchange(fd, "hello", 3s);
    close(fd);
    expectOkEndingWith(reply, "\r\n\r\nhello\n");
}

TEST(HttpServer, AFaultInAHandlerEndsOnlyItsConnection) {
    ServerLoop loop;
    for (const char* path : {"/throw", "/throw-int"}) {
        SCOPED_TRACE(path);
        const int fd = loop.connect();
        const auto reply =
            exchange(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n", 5s);
        close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    }
    const int fd = loop.connect();
    const auto reply = exchange(fd, "GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n", 5s);
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
    ServerLoop loop;
    const int idle = loop.connect();
    ASSERT_NE(exchange(idle, "GET /ok HTTP/1.1\r\n\r\n", 300ms).find("200 OK"), std::string::npos);
    const int busy = loop.connect();
    const int started = slowStarted;
    send(busy, "GET /slow HTTP/1.1\r\n\r\n", 22, MSG_NOSIGNAL);
    // On a loaded machine the request can take a while to reach its handler; until it does,
    // its connection is an idle one.
    ASSERT_TRUE(base::testing::waitUntil(
        [&] { return slowStarted > started; }, 5s, "the slow request to reach its handler"));

    EXPECT_EQ(loop.shutdown(5s), 0u);
    EXPECT_TRUE(loop.served().get().has_value());
    EXPECT_EQ(exchange(idle, "", 1s), "");  // closed without a word
    const auto reply = exchange(busy, "", 1s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(loop.connect(), -1);
    close(idle);
    close(busy);
}

// Clients that connected before the listener closed are owed a reply, whether the server had
// taken their connection in yet or not.
TEST(HttpServer, ShutdownAnswersConnectionsStillInTheBacklog) {
    ServerLoop loop({}, false);
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(loop.connect());
        ASSERT_NE(waiting.back(), -1);
        ASSERT_TRUE(sendAll(waiting.back(), "GET /ok HTTP/1.1\r\n\r\n"));
    }
    EXPECT_EQ(loop.shutdown(5s), 0u);
    for (const int fd : waiting) {
        const auto reply = exchange(fd, "", 2s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        close(fd);
    }
}

TEST(HttpServer, ShutdownGivesAConnectionThatSentNothingASecondForItsRequest) {
    ServerLoop loop;
    const int late = loop.connect();
    const int silent = loop.connect();
    ASSERT_TRUE(base::testing::waitUntil(
        [&] { return loop.server().openConnections() == 2; }, 5s, "both connections to be taken"));

    const auto started = std::chrono::steady_clock::now();
    auto stopped = loop.shutdownLater(20s);
    ASSERT_TRUE(base::testing::waitUntil(
        [&] {
            const int probe = loop.connect();
            if (probe != -1) close(probe);
            return probe == -1;
        },
        5s,
        "the listener to close"));
    const auto reply = exchange(late, "GET /ok HTTP/1.1\r\n\r\n", 3s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;

    // The one that never sends is closed once its second has passed, not after the grace.
    EXPECT_EQ(exchange(silent, "", 5s), "");
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    close(late);
    close(silent);
}

TEST(HttpServer, ShutdownCutsOffWhatOutlastsTheGrace) {
    ServerLoop loop;
    const int fd = loop.connect();
    const int reached = foreverStarted;
    sendAll(fd, "GET /forever HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(base::testing::waitUntil(
        [&] { return foreverStarted > reached; }, 5s, "the request to reach its handler"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.shutdown(200ms), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Whatever it still gets, the connection ends instead of waiting for the handler.
    const auto cut = std::chrono::steady_clock::now();
    exchange(fd, "", 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s);
    close(fd);
}

TEST(HttpServer, AStreamedBodyGoesOutPieceByPiece) {
    ServerLoop loop;
    const int fd = loop.connect();
    const auto first = exchange(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n", 150ms);
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("Content-Length"), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\n3\r\none\r\n")) << "the first piece waited: " << first;
    EXPECT_EQ(exchange(fd, "", 500ms), "3\r\ntwo\r\n");
    close(fd);

    // HTTP/1.0 has no chunks: the body is the bytes themselves, ended by closing.
    const int old = loop.connect();
    const auto raw = exchange(old, "GET /stream HTTP/1.0\r\n\r\n", 500ms);
    EXPECT_TRUE(raw.ends_with("\r\n\r\nonetwo")) << raw;
    close(old);

    const int head = loop.connect();
    const auto headOnly = exchange(head, "HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n", 1s);
    EXPECT_TRUE(headOnly.ends_with("Connection: close\r\n\r\n")) << headOnly;
    close(head);
}

TEST(HttpServer, ShutdownEndsAStreamAtOnce) {
    ServerLoop loop;
    const int fd = loop.connect();
    ASSERT_NE(exchange(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n", 500ms).find("two"),
              std::string::npos);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.shutdown(5s), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    close(fd);
}

// Contexts stopped while each still has a connection leave handlers queued that own the
// server's state, and with it a timer of every context: tearing them down must not touch a
// context that is already gone.
TEST(HttpServer, ContextsStoppedWithConnectionsOpenAreTornDownCleanly) {
    auto contexts = std::make_unique<Contexts>(2);
    std::vector<int> clients;
    {
        HttpServer server(contexts->all(), testHandler);
        ASSERT_TRUE(server.listen("0").has_value());
        asio::co_spawn(*contexts->all().front(), server.serve(), asio::detached);
        std::vector<std::thread> threads;
        for (asio::io_context* context : contexts->all()) {
            threads.emplace_back([context] {
                // A context with no connection yet has nothing to wait for.
                const auto busy = asio::make_work_guard(*context);
                context->run();
            });
        }
        // Connections go to the contexts in turn; a reply on each means its session is running.
        for (int i = 0; i < 2; ++i) {
            clients.push_back(testing::connectLoopback(server.localPort()));
            EXPECT_NE(
                exchange(clients.back(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n", 200ms).find("200 OK"),
                std::string::npos);
        }
        for (asio::io_context* context : contexts->all()) context->stop();
        for (auto& thread : threads) thread.join();
    }
    contexts.reset();  // under AddressSanitizer, a context reached after its end aborts here
    for (const int fd : clients) close(fd);
}

}  // namespace
}  // namespace wgk::http
