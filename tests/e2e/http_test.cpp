/*
 * Drives a running server over real connections and checks what comes back on the wire: statuses,
 * headers, redirects, limits and timeouts. One server, started with AUTH_DISABLED, serves the
 * whole suite. Ordinary requests go through httpGet and httpCall; malformed, pipelined or
 * unfinished ones are written as raw bytes through rawExchange or connectLoopback. Because the
 * server is shared, several tests end with a plain GET /health, which shows that it still answers
 * after what they did to it.
 */
#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/wait.hpp"
#include "server_fixture.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;

class Http : public ::testing::Test {
protected:
    // Without login the session-guarded routes answer; the tests here are about HTTP itself.
    static void SetUpTestSuite() {
        server_ = new RunningServer(std::map<std::string, std::string>{{"AUTH_DISABLED", "true"}});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::string url(const std::string& path) { return server_->url(path); }
    static RunningServer* server_;
};
RunningServer* Http::server_ = nullptr;

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The status lines searched for here cannot overlap themselves.
int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

TEST_F(Http, HealthAnswersWithTheTimeAndHeadWithoutBody) {
    // Read before the request goes out, so the server's stamp, taken later on the same machine,
    // cannot be smaller.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto r = httpGet(url("/health"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::smatch m;
    // The whole body must match, which pins the key order, the lack of spaces and the final
    // newline. It is an ASSERT because the conversion below would throw on an empty group.
    ASSERT_TRUE(std::regex_match(r.body, m, std::regex(R"(\{"status":"ok","timestamp":(\d+)\}\n)")))
        << r.body;
    const auto ts = std::stoll(m[1]);
    EXPECT_GE(ts, before);
    // The window also catches a wrong unit: seconds would fall far below the lower bound,
    // microseconds far above this one.
    EXPECT_LT(ts, before + 60000);

    HttpCall head;
    head.method = "HEAD";
    head.url = url("/health");
    const auto h = httpCall(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Type"), "application/json");
    EXPECT_EQ(h.body, "");
    // HEAD must announce the length GET would send. The two timestamps differ, but both have 13
    // digits, so the sizes agree.
    EXPECT_EQ(h.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(Http, InfoIsFixed) {
    const auto r = httpGet(url("/api/info"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        R"({"mountTypes":[],"name":"Wgkonni","ok":true,"tabs":[{"key":"overview","label":"Overview","token":"/"}]})"
        "\n");
}

TEST_F(Http, RoutingRedirectsAndFallsBackToTheWebApplication) {
    // A null location or body means that part of the reply is not checked for the row.
    struct Case {
        const char* method;
        const char* path;
        long status;
        const char* location;
        const char* body;
    };
    // The 301 rows expect the cleaned path with its query kept: "/api/items?x=1" becomes
    // "/api/items/?x=1", and "/api/x/../info" becomes "/api/info". The 200 rows include methods
    // and paths that no API route takes.
    const Case cases[] = {
        {"GET", "/api/items", 301, "/api/items/", nullptr},
        {"DELETE", "/api/items?x=1", 301, "/api/items/?x=1", nullptr},
        {"GET", "/api//info", 301, "/api/info", nullptr},
        {"GET", "/api/x/../info", 301, "/api/info", nullptr},
        {"PATCH", "/api/lists/x", 200, nullptr, nullptr},
        {"GET", "/api/fields", 200, nullptr, nullptr},
        {"GET", "/no/such/page", 200, nullptr, nullptr},
        {"POST", "/health", 200, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpCall call;
        call.method = c.method;
        call.url = url(c.path);
        const auto r = httpCall(call);
        EXPECT_EQ(r.status, c.status);
        if (c.location) {
            EXPECT_EQ(r.header("Location"), c.location);
        }
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        if (c.status == 200) {
            // Unrouted paths reach the web application, which answers with its page.
            EXPECT_NE(r.body.find("<html"), std::string::npos);
        }
    }
    const auto index = httpGet(url("/"));
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<html"), std::string::npos);
}

TEST_F(Http, TechStackReportsTheVersionReadAtEachRequest) {
    const auto r = httpGet(url("/api/tech-stack"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_match(
        r.body,
        std::regex(
            R"(\{"appVersion":"dev","stack":\[\{"label":"Runtime","value":"[^"]+"\},)"
            R"(\{"label":"Web Framework","value":"[^"]+"\},\{"label":"Database","value":"[^"]+"\}\]\}\n)")))
        << r.body;

    // The version comes from the environment, so each value needs a server of its own. Blank text
    // counts as unset and gives "dev"; " 1.4.2 " loses its surrounding spaces.
    for (const auto& [set, want] : {std::pair{"   ", "dev"}, std::pair{" 1.4.2 ", "1.4.2"}}) {
        RunningServer other(
            std::map<std::string, std::string>{{"APP_VERSION", set}, {"AUTH_DISABLED", "true"}});
        const auto body = httpGet(other.url("/api/tech-stack")).body;
        // With start position 0, rfind can match only at the beginning, so this is a prefix test.
        // The closing quote in the prefix keeps a longer version from passing.
        EXPECT_EQ(body.rfind(std::string(R"({"appVersion":")") + want + "\"", 0), 0u) << body;
    }
}

TEST_F(Http, BadRequestsAreRefusedAndTheServerCarriesOn) {
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // These are raw bytes because an HTTP client would not produce them. The last row sends a
    // value of 1100000 bytes, which must be refused, while the next test has 921600 bytes
    // accepted; the header limit lies between the two.
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad version", "GET / HTTP/9.x\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad content length",
         "POST /api/lists HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"oversized header",
         "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = rawExchange(server_->port(), c.request, 10s);
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply.substr(0, 200);
    }
    EXPECT_EQ(httpGet(url("/health")).status, 200);
}

TEST_F(Http, LongAndManyHeadersAreServedUpToTheHeaderLimit) {
    std::string many;
    // Adds up to 248890 bytes: 8 fixed characters for each of the 20000 lines plus 88890 digits.
    // That stays below the limit in total, so this row is about the number of fields, not their
    // size.
    for (int i = 0; i < 20000; ++i) many += "X-N" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* name;
        std::string fields;
    };
    const Case cases[] = {
        // A single value past 64 KiB once ended the whole process.
        {"value just over 64 KiB", "X-Big: " + std::string(65536, 'a') + "\r\n"},
        {"value of 900 KiB", "X-Big: " + std::string(900 * 1024, 'b') + "\r\n"},
        {"name over 64 KiB", std::string(70000, 'n') + ": v\r\n"},
        {"many headers", many},
        {"long cookie", "Cookie: auth_session=" + std::string(200000, 'c') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connection: close makes the server end the connection after its reply, so the exchange
        // need not run into its timeout.
        const auto reply = rawExchange(
            server_->port(),
            "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + c.fields + "\r\n",
            10s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.substr(0, 200);
    }
    EXPECT_EQ(httpGet(url("/health")).status, 200);
}

TEST_F(Http, PipelinedHttp10AndChunkedRequestsAreServed) {
    // Two pipelined requests, then a chunked body that no handler reads (it is drained), then
    // a last request that closes the connection.
    const std::string pipelined =
        "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /api/info HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /api/sync HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n"
        "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const auto reply = rawExchange(server_->port(), pipelined, 10s);
    // The three 200s are the two health requests and the info request. The sync request carries no
    // token and gets the 401 even with login disabled. The last health reply shows that the
    // chunked body was consumed up to its zero chunk; leftover bytes would have been read as the
    // next request line.
    EXPECT_EQ(countOf(reply, "HTTP/1.1 200 OK"), 3) << reply;
    EXPECT_EQ(countOf(reply, "HTTP/1.1 401 Unauthorized"), 1) << reply;

    // HTTP/1.0 needs no Host header, and the status line must answer in the same version.
    const auto old = rawExchange(server_->port(), "GET /health HTTP/1.0\r\n\r\n", 10s);
    EXPECT_EQ(old.rfind("HTTP/1.0 200 OK", 0), 0u) << old;
    EXPECT_NE(old.find("\"status\":\"ok\""), std::string::npos);
}

TEST_F(Http, LargeBodyWithExpectContinueDoesNotStall) {
    HttpCall call;
    call.method = "POST";
    call.url = url("/api/sync");
    // 3 << 20 is 3145728 bytes, large enough for curl to ask for "100 Continue" first. The missing
    // token still gives a 401, and the empty error shows that the transfer itself finished.
    call.body = std::string(3 << 20, 'x');
    call.timeout = 5s;  // curl waits 1 s for "100 Continue" before it sends anyway
    const auto r = httpCall(call);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 401);
}

TEST_F(Http, ManyIdleConnectionsDoNotBlockOthers) {
    std::vector<int> idle;
    // Requests go out on all 500 connections before any reply is read. HTTP/1.1 keeps a connection
    // open after its reply, so they then sit idle.
    for (int i = 0; i < 500; ++i) {
        const int fd = connectLoopback(server_->port());
        ASSERT_GE(fd, 0);
        const std::string req = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
        // SIGPIPE that would kill the test program.
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        idle.push_back(fd);
    }
    for (int fd : idle) {
        char buf[512];
        EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
    }
    EXPECT_EQ(httpGet(url("/health")).status, 200);
    // Closed only after the health check, which has to be answered while these connections are
    // still open.
    for (int fd : idle) close(fd);
}

TEST_F(Http, AQueryIsCancelledWhenItsClientLeaves) {
    // Another session holds the locks the request needs, so its query waits in the database.
    PGconn* holder = PQconnectdb(server_->db().url().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    const auto exec = [holder](const char* sql) {
        PGresult* r = PQexec(holder, sql);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok;
    };
    ASSERT_TRUE(exec("BEGIN"));
    // LOCK TABLE needs a transaction and holds until it ends, hence the BEGIN. ACCESS EXCLUSIVE
    // conflicts with every other mode, so even a plain SELECT on these tables waits.
    ASSERT_TRUE(exec("LOCK TABLE api_tokens, lists IN ACCESS EXCLUSIVE MODE"));
    // Counts sessions of this database that are waiting for a lock. The holder has its locks
    // already and is not among them.
    const auto lockWaitersAre = [](const char* expected) {
        return server_->db().scalar(
                   "SELECT count(*) FROM pg_stat_activity "
                   "WHERE datname = current_database() AND wait_event_type = 'Lock'") == expected;
    };

    const int fd = connectLoopback(server_->port());
    ASSERT_GE(fd, 0);
    const std::string req =
        "GET /api/lists HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer left-behind\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The wait must be seen before the client leaves; otherwise the later count of 0 could simply
    // mean that the query had not started.
    EXPECT_TRUE(base::testing::waitUntil(
        [&] { return lockWaitersAre("1"); }, 10s, "the request's query to wait for the lock"));
    close(fd);
    // Cancelled at the server long before the lock would have let it through.
    EXPECT_TRUE(base::testing::waitUntil(
        [&] { return lockWaitersAre("0"); }, 10s, "the query to be cancelled at the server"));

    // The locks are released only now, so the drop to 0 above cannot come from the query having
    // got its lock.
    EXPECT_TRUE(exec("ROLLBACK"));
    PQfinish(holder);
    EXPECT_EQ(httpGet(url("/health")).status, 200);
}

TEST_F(Http, ASlowHeaderClientIsCutOffAfterTenSeconds) {
    const int fd = connectLoopback(server_->port());
    ASSERT_GE(fd, 0);
    // The blank line that ends the headers is left out, so the server keeps waiting for more.
    const std::string partial = "GET /health HTTP/1.1\r\nHost: a\r\n";
    ASSERT_EQ(send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    const auto start = std::chrono::steady_clock::now();
    // Bounds the test: if the server never closes, recv returns -1 after 20 seconds and the check
    // on n fails instead of hanging.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[256];
    const auto n = recv(fd, buf, sizeof buf, 0);  // 0: the server closed the connection
    const auto elapsed = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_EQ(n, 0);
    // The clock here starts after the send, slightly later than the server's own may, so a little
    // under ten seconds is accepted.
    EXPECT_GE(elapsed, 9s);
    EXPECT_LT(elapsed, 15s);
}

}  // namespace
}  // namespace wgk::testing
