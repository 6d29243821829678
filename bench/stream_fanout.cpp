// Event-stream fan-out: write-to-event latency across many open streams, server memory per idle
// stream, database transactions per committed write with and without streams, and write
// throughput with and without streams. Usage:
//   stream_fanout HOST PORT DATABASE_URL SERVER_PID [STREAMS] [WRITES]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Sent in clear as the bearer token. The SQL in main spells the same text out again to store its
// SHA-256, so the two must change together.
constexpr const char* kToken = "bench-stream-token";

using bench::connectTo;
using bench::sendAll;

// One keep-alive connection that creates lists.
class Writer {
public:
    // Connects at once and keeps the descriptor until destruction. Copying is deleted because two
    // objects would close the same descriptor.
    Writer(const std::string& host, int port) : fd_(connectTo(host, port)) {}
    ~Writer() { ::close(fd_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Sends one POST and blocks until its whole reply has been read, so the next call on this
    // connection starts with no bytes left over. Throws when the status is neither 200 nor 201, or
    // when the connection ends early.
    void createList(const std::string& id) {
        const std::string body = R"({"id":")" + id + R"(","name":"bench"})";
        sendAll(fd_,
                "POST /api/lists HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " +
                    std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        std::string in;
        char buf[4096];
        for (;;) {
            const auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto cl = in.find("Content-Length: ");
                // A reply without Content-Length counts as having an empty body. The 16 skips the
                // header's name, colon and space, and stoul stops at the line end.
                const std::size_t len =
                    cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                if (in.size() >= end + 4 + len) {
                    // In "HTTP/1.1 201 ..." the version takes eight characters and a space
                    // follows, so the status code starts at offset 9.
                    if (in.compare(9, 3, "201") != 0 && in.compare(9, 3, "200") != 0) {
                        throw std::runtime_error("write failed: " + in.substr(0, 40));
                    }
                    return;
                }
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("write connection closed");
            in.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

// Returns the first column of the first row, or an empty string for a command that yields no rows.
// A failed statement, or a query without a row, gives "ERR" and a message on stderr instead of an
// exception, so a caller that ignores the result carries on.
std::string scalar(PGconn* db, const char* sql) {
    PGresult* r = PQexec(db, sql);
    std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                        ? PQgetvalue(r, 0, 0)
                        : std::string(PQresultStatus(r) == PGRES_COMMAND_OK ? "" : "ERR");
    if (v == "ERR") std::fprintf(stderr, "%s: %s", sql, PQerrorMessage(db));
    PQclear(r);
    return v;
}

// Backends report their counts when idle, at the latest about ten seconds later.
long long settledXacts(PGconn* db) {
    // One second more than the delay named above, so that the counts of the run just finished are
    // in.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    PQclear(PQexec(db, "SELECT pg_stat_clear_snapshot()"));
    // The counters cover the whole database, so this connection's own few statements are part of
    // any difference between two calls.
    return std::stoll(scalar(db,
                             "SELECT xact_commit + xact_rollback FROM pg_stat_database "
                             "WHERE datname = current_database()"));
}

// User plus system CPU seconds the process has used so far.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // A process that has gone leaves this empty; rfind then gives npos, npos + 2 wraps to 1, and
    // substr throws, which ends the run through main's handler.
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) ticks += std::stod(field);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Measures the calling thread alone, which is why the drain thread calls it on itself and
// publishes the result for main.
double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident memory from the VmRSS line, which the kernel gives in kB; stol skips the padding and
// stops before the unit. Returns 0 when the process or the line is absent.
long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Writes from `threads` connections for the given count; returns writes per second.
double writeRate(const std::string& host, int port, const std::string& prefix, int writes) {
    constexpr int kThreads = 4;
    // Hands out each index once across the threads, so a faster connection takes more of the work
    // and no id is used twice. A thread stops at the first index that is not below writes.
    std::atomic<int> next{0};
    // The clock starts before the threads connect, so the rate includes opening the four
    // connections.
    const auto started = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&] {
            Writer w(host, port);
            for (int i = next++; i < writes; i = next++) w.createList(prefix + std::to_string(i));
        });
    }
    for (auto& t : pool) t.join();
    return writes / std::chrono::duration<double>(Clock::now() - started).count();
}

// Takes its own copy because sorting reorders it. The index is p times the size, rounded down and
// capped at the last element: with 10 values, 0.50 picks index 5, and 1.0 would give 10, so it
// picks 9, the maximum.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

// The stages depend on their order: the write run without streams has to finish before any stream
// opens, since the streams then stay open through the latency writes and the second write run.
// Each run has its own id prefix, so no list is created twice.
int main(int argc, char** argv) try {
    if (argc < 5) {
        std::fprintf(
            stderr,
            "usage: %s HOST PORT DATABASE_URL SERVER_PID [STREAMS] [WRITES] [WRITE_PORT]\n",
            argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const int serverPid = std::atoi(argv[4]);
    const int streams = argc > 5 ? std::atoi(argv[5]) : 1000;
    const int writes = argc > 6 ? std::atoi(argv[6]) : 2000;
    // Every other latency write goes through this port: another server process on the same
    // database, for the way from a commit there to the streams here.
    const int otherPort = argc > 7 ? std::atoi(argv[7]) : 0;
    constexpr int kLatencyWrites = 30;
    // After them, notifications inserted straight into the table, as a writer that never
    // signals would: they reach the streams through the hub's fallback read.
    constexpr int kDirectWrites = 10;
    // Markers 0 to 29 are written over HTTP and 30 to 39 by SQL; the number in a "lat-" id is the
    // index into arrived and seen.
    constexpr int kMarkers = kLatencyWrites + kDirectWrites;

    PGconn* db = PQconnectdb(argv[3]);
    if (PQstatus(db) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(db));
    scalar(db,
           "INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256("
           "'bench-stream-token'::bytea), 'hex'))");

    // Without streams.
    writeRate(host, port, "warm-", 200);
    // Waits until the warm-up's transactions are counted, so that they stay out of the difference.
    long long x0 = settledXacts(db);
    // Read after the long wait above and again before the one below, so CPU the server uses during
    // those waits is not charged to the writes.
    const double serverCpuNone0 = cpuSeconds(serverPid);
    const double rateNone = writeRate(host, port, "none-", writes);
    const double serverCpuNone = cpuSeconds(serverPid) - serverCpuNone0;
    long long x1 = settledXacts(db);
    const double xactsNone = static_cast<double>(x1 - x0) / writes;

    // Open the streams; one thread drains them all and notes when each latency marker lands.
    const long rssBefore = rssKiB(serverPid);
    // Milliseconds from the database's clock, so the streams start at the present and not with the
    // events of the runs above.
    const std::string since =
        scalar(db, "SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint");
    std::vector<int> fds;
    const int ep = ::epoll_create1(0);
    for (int i = 0; i < streams; ++i) {
        const int fd = connectTo(host, port);
        sendAll(fd,
                "GET /api/notifications/stream?since=" + since +
                    " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + std::string(kToken) +
                    "\r\n\r\n");
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index, not the descriptor, comes back with each event; it selects the stream's entry
        // in fds, tails, isReady and each row of arrived.
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    // Guards arrived and seen, which the drain thread writes while the latency loop reads them.
    std::mutex mu;
    // Indexed by marker, then by stream. A default time point, zero since the clock's epoch, means
    // the marker has not reached that stream.
    std::vector<std::vector<Clock::time_point>> arrived(
        kMarkers, std::vector<Clock::time_point>(static_cast<std::size_t>(streams)));
    std::vector<int> seen(kMarkers, 0);
    std::vector<std::string> tails(static_cast<std::size_t>(streams));
    std::atomic<bool> stop{false};
    // Atomic because main reads these while the drain thread runs. A stream that closes raises
    // closed but does not lower ready.
    std::atomic<int> ready{0}, closed{0};
    std::atomic<long long> received{0};
    std::atomic<double> drainCpu{0};
    // One thread drains every stream, as cheaply as a client can: epoll, large reads, and a
    // scan for latency markers only where one can be.
    std::thread drain([&] {
        std::vector<char> buf(1 << 16);
        std::vector<bool> isReady(static_cast<std::size_t>(streams));
        std::vector<epoll_event> evs(1024);
        while (!stop) {
            // The 50 ms timeout lets the thread notice stop, and refresh drainCpu, when nothing
            // arrives.
            const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
            // One time for the whole batch, taken before the reads, so a stream handled late in
            // the batch is not charged for those handled before it.
            const auto now = Clock::now();
            for (int e = 0; e < n; ++e) {
                const std::size_t s = evs[static_cast<std::size_t>(e)].data.u32;
                // One read per event is enough: epoll is level-triggered here and reports the
                // stream again while bytes remain.
                const ssize_t got = ::recv(fds[s], buf.data(), buf.size(), 0);
                if (got <= 0) {
                    ++closed;
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[s], nullptr);
                    ::close(fds[s]);
                    // Tells main's closing loop that this descriptor is already closed; its number
                    // may since have been given to something else.
                    fds[s] = -1;
                    continue;
                }
                received += got;
                std::string& t = tails[s];
                t.append(buf.data(), static_cast<std::size_t>(got));
                // The first "retry:" in a stream's text marks it as open and served; isReady keeps
                // it from being counted twice.
                if (!isReady[s] && t.find("retry:") != std::string::npos) {
                    isReady[s] = true;
                    ++ready;
                }
                for (auto at = t.find("\"entityId\":\"lat-"); at != std::string::npos;
                     at = t.find("\"entityId\":\"lat-", at + 1)) {
                    // The searched text is 16 characters long, so at + 16 is where the number
                    // starts: "entityId":"lat-7" in its quotes gives 7.
                    const auto end = t.find('"', at + 16);
                    // Without the closing quote the number may be cut short, "lat-1" standing for
                    // "lat-12", so it is left for the next read to complete.
                    if (end == std::string::npos) break;
                    const int k = std::atoi(t.c_str() + at + 16);
                    std::lock_guard lock(mu);
                    if (k >= 0 && k < kMarkers) {
                        arrived[static_cast<std::size_t>(k)][s] = now;
                        ++seen[static_cast<std::size_t>(k)];
                    }
                }
                // Keeps the end of the text because a marker can be split between two reads, and
                // bounds what is held for each stream.
                if (t.size() > 256) t.erase(0, t.size() - 256);
            }
            // Stored after every batch, as main cannot read this thread's clock through
            // threadCpuSeconds.
            drainCpu = threadCpuSeconds();
        }
    });
    // After a minute the run goes on with the streams that are ready; later figures use ready, not
    // streams, where it matters.
    const auto openDeadline = Clock::now() + std::chrono::seconds(60);
    while (ready < streams && Clock::now() < openDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rssAfter = rssKiB(serverPid);

    // Latency: one write at a time, each waited for on every stream.
    std::vector<double> latencies;
    std::vector<double> otherLatencies;
    std::vector<double> directLatencies;
    {
        // Connected before any timing starts, so the latencies contain no connection setup.
        Writer own(host, port);
        std::optional<Writer> other;
        if (otherPort != 0) other.emplace(host, otherPort);
        for (int k = 0; k < kMarkers; ++k) {
            // Odd markers below 30 go to the other process, 15 of each kind. From 30 on this flag
            // has no effect, because both the write and the sorting of results test kLatencyWrites
            // first.
            const bool onOther = other && k % 2 == 1;
            // Taken before the request is sent, so a latency covers the write itself as well as
            // the delivery.
            const auto t0 = Clock::now();
            if (k < kLatencyWrites) {
                (onOther ? *other : own).createList("lat-" + std::to_string(k));
            } else {
                scalar(db,
                       ("INSERT INTO notifications (id, eventtype, entitytype, entityid) VALUES "
                        "(md5(random()::text), 'created', 'list', 'lat-" +
                        std::to_string(k) + "')")
                           .c_str());
            }
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            for (;;) {
                {
                    std::lock_guard lock(mu);
                    if (seen[static_cast<std::size_t>(k)] >= ready) break;
                }
                // A stream that closed is still counted in ready, so without this limit one lost
                // stream could hold the loop forever.
                if (Clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::lock_guard lock(mu);
            for (const auto& at : arrived[static_cast<std::size_t>(k)]) {
                // Streams the marker did not reach in time are left out of the percentiles; the
                // printed number of deliveries shows how many were counted.
                if (at.time_since_epoch().count() != 0) {
                    (k >= kLatencyWrites ? directLatencies
                     : onOther           ? otherLatencies
                                         : latencies)
                        .push_back(std::chrono::duration<double, std::milli>(at - t0).count());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Same order of readings as in the run without streams, so that the two sets of figures can be
    // compared.
    x0 = settledXacts(db);
    const double serverCpu0 = cpuSeconds(serverPid);
    const double drainCpu0 = drainCpu;
    const long long received0 = received;
    const auto run0 = Clock::now();
    const double rateStreams = writeRate(host, port, "streams-", writes);
    const double runSeconds = std::chrono::duration<double>(Clock::now() - run0).count();
    const double serverCpuStreams = cpuSeconds(serverPid) - serverCpu0;
    const double drainCpuStreams = drainCpu - drainCpu0;
    // Bytes over all streams together. Divided by writes this is the cost of one write, which the
    // last line of the report scales: 2 MiB per write at 500 writes/s without streams gives 2 *
    // 0.9 * 500 = 900 MiB/s.
    const double receivedStreams = static_cast<double>(received - received0);
    // The streams are still open during this wait, so transactions the server makes for them
    // meanwhile count too.
    x1 = settledXacts(db);
    const double xactsStreams = static_cast<double>(x1 - x0) / writes;
    const int stillOpen = streams - closed;
    stop = true;
    // The drain thread changes fds when a stream closes, so main may walk the vector only after
    // the join.
    drain.join();
    for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    ::close(ep);

    std::printf("streams opened: %d of %d (still open after the write run: %d)\n",
                ready.load(),
                streams,
                stillOpen);
    std::printf("write-to-event latency over %zu deliveries: p50 %.2f ms, p99 %.2f ms\n",
                latencies.size(),
                percentile(latencies, 0.50),
                percentile(latencies, 0.99));
    if (otherPort != 0) {
        std::printf(
            "write-to-event latency, writes on another process, over %zu deliveries: p50 %.2f "
            "ms, p99 %.2f ms\n",
            otherLatencies.size(),
            percentile(otherLatencies, 0.50),
            percentile(otherLatencies, 0.99));
    }
    std::printf(
        "insert-to-event latency of notifications inserted by hand over %zu deliveries: p50 %.2f "
        "ms, max %.2f ms\n",
        directLatencies.size(),
        percentile(directLatencies, 0.50),
        percentile(directLatencies, 1.0));
    // Uses the streams that became ready, with at least 1 as divisor in case none did.
    std::printf("server memory per idle stream: %.1f KiB (RSS %ld -> %ld KiB)\n",
                static_cast<double>(rssAfter - rssBefore) / std::max(1, ready.load()),
                rssBefore,
                rssAfter);
    std::printf("database transactions per committed write: %.2f without streams, %.2f with %d\n",
                xactsNone,
                xactsStreams,
                stillOpen);
    std::printf("write throughput (4 connections): %.0f/s without streams, %.0f/s with %d\n",
                rateNone,
                rateStreams,
                stillOpen);
    std::printf("server CPU per write: %.3f ms without streams, %.3f ms with %d\n",
                serverCpuNone * 1000 / writes,
                serverCpuStreams * 1000 / writes,
                stillOpen);
    std::printf(
        "during the write run with streams: %.0f MiB/s of events delivered, "
        "the draining client used %.2f of a core\n",
        receivedStreams / runSeconds / (1024 * 1024),
        drainCpuStreams / runSeconds);
    // What the streams would carry at 90% of the write rate without them; stream.sh measures
    // the kernel's cost of that rate alone.
    std::printf("stream bytes at 0.9x the write rate without streams: %.0f MiB/s\n",
                receivedStreams / writes * 0.9 * rateNone / (1024 * 1024));
    PQfinish(db);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "stream_fanout: %s\n", e.what());
    return 1;
}
