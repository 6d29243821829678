// Dashboard feed: GET /web/data beside the four database reads it is built from, measured in
// one run on one database. Not part of the test suite.
//
// Usage: web_data DATABASE_URL [SERVER_URL]
// Seeds 100 lists, 1,000 fields, 10,000 items and 100,000 values into the (empty) database,
// then times, each as the median of several runs taken in turns:
//   libpq    the four SELECTs sent straight through libpq, results fetched as text;
//   reads    the four reads through the server's pool, decoded into records;
//   build    the JSON text and its tag from rows already read;
//   feed     the whole handler in process (reads, per-list maxima, JSON text, tag), 200 reply;
//   feed304  the same with a matching "If-None-Match";
//   http     GET /web/data from the running server at SERVER_URL (given: login disabled).
// Beside each time, the CPU time this process spent in it.

#include "api/web_data.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <libpq-fe.h>

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/db.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using wgk::asio::awaitable;

constexpr int kRuns = 9;

const char* kSeed = R"SQL(
INSERT INTO lists SELECT 'list-' || l, 'List ' || l, 1000, 1000 + l, 0
  FROM generate_series(1, 100) l;
INSERT INTO fields SELECT 'field-' || l || '-' || f, 'Field ' || f, 'text', '', 'start',
  'list-' || l, f, 1000, 2000 + f, 0
  FROM generate_series(1, 100) l, generate_series(1, 10) f;
INSERT INTO items SELECT 'item-' || l || '-' || i, 'list-' || l, 1000, 3000 + i, 0
  FROM generate_series(1, 100) l, generate_series(1, 100) i;
INSERT INTO item_values SELECT 'value-' || l || '-' || i || '-' || f, 'item-' || l || '-' || i,
  'field-' || l || '-' || f, 'some cell text ' || (l * i * f), 4000 + l + i + f
  FROM generate_series(1, 100) l, generate_series(1, 100) i, generate_series(1, 10) f;
ANALYZE;
)SQL";

const char* kReads[] = {
    "SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists "
    "WHERE isdeleted = 0 ORDER BY updatedat DESC, id",
    "SELECT id, name, fieldtype, COALESCE(fieldoptions, ''), COALESCE(alignment, 'start'), "
    "listid, \"order\", createdat, updatedat, COALESCE(isdeleted, 0) FROM fields "
    "WHERE isdeleted = 0 ORDER BY \"order\" ASC, id",
    "SELECT id, listid, createdat, updatedat, COALESCE(isdeleted, 0) FROM items "
    "WHERE isdeleted = 0 ORDER BY updatedat DESC, id",
    "SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values "
    "ORDER BY updatedat ASC, id",
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "web_data: %s\n", what.c_str());
    std::exit(1);
}

double medianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A phase's medians: time taken, and CPU time of this process (steadier on a busy machine,
// but blind to the database's and the server's work).
struct Timing {
    double ms = 0;
    double cpuMs = 0;
};

// Runs each phase once to warm it up (plans, caches, pool connection), then all of them in turn
// kRuns times, so that every phase meets the same moments of a busy machine; the medians in the
// order given.
std::vector<Timing> timeInTurns(const std::vector<std::function<void()>>& phases) {
    for (const auto& run : phases) run();
    std::vector<std::vector<double>> ms(phases.size());
    std::vector<std::vector<double>> cpu(phases.size());
    for (int i = 0; i < kRuns; ++i) {
        for (std::size_t p = 0; p < phases.size(); ++p) {
            const auto start = Clock::now();
            const double cpuStart = cpuMs();
            phases[p]();
            cpu[p].push_back(cpuMs() - cpuStart);
            ms[p].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::vector<Timing> medians;
    for (std::size_t p = 0; p < phases.size(); ++p) {
        medians.push_back({medianMs(std::move(ms[p])), medianMs(std::move(cpu[p]))});
    }
    return medians;
}

// The pool keeps a health-check loop on the context, so run until this operation is done
// rather than until the context runs out of work.
// co_spawn wants a default-constructible result; Result<DB> is not one.
template <class T>
awaitable<void> storeInto(awaitable<T> op, std::optional<T>& slot) {
    slot.emplace(co_await std::move(op));
}

// The pool keeps a health-check loop on the context, so run until this operation is done
// rather than until the context runs out of work.
template <class T>
T runSync(wgk::asio::io_context& io, awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    wgk::asio::co_spawn(io, storeInto(std::move(op), out), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.restart();
    // NOLINTNEXTLINE(bugprone-infinite-loop): run_one_for runs the handler that sets done
    while (!done) {
        if (io.run_one_for(std::chrono::milliseconds(50)) == 0 && io.stopped()) io.restart();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

std::size_t discard(char*, std::size_t size, std::size_t n, void* bytes) {
    *static_cast<std::size_t*>(bytes) += size * n;
    return size * n;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 2) fail("usage: web_data DATABASE_URL [SERVER_URL]");
    const std::string dbUrl = argv[1];
    const std::string serverUrl = argc > 2 ? argv[2] : "";

    PGconn* conn = PQconnectdb(dbUrl.c_str());
    if (PQstatus(conn) != CONNECTION_OK) fail(PQerrorMessage(conn));
    PGresult* seeded = PQexec(conn, kSeed);
    if (PQresultStatus(seeded) != PGRES_COMMAND_OK) fail(PQresultErrorMessage(seeded));
    PQclear(seeded);

    wgk::asio::io_context io;
    auto db = runSync(io, wgk::store::connectDB(io.get_executor(), dbUrl));
    if (!db) fail(db.error().message());
    auto rows = runSync(io, wgk::api::readWebData(*db));
    if (!rows) fail(rows.error().message());
    // The tag that makes the feed answer 304.
    const std::string etag = wgk::api::buildWebData(*rows).etag;
    std::size_t bodyBytes = 0;

    std::vector<std::function<void()>> phases = {
        [&] {
            for (const char* sql : kReads) {
                PGresult* r = PQexec(conn, sql);
                if (PQresultStatus(r) != PGRES_TUPLES_OK) fail(PQresultErrorMessage(r));
                PQclear(r);
            }
        },
        [&] {
            auto read = runSync(io, wgk::api::readWebData(*db));
            if (!read || read->values.size() != 100000) fail("reads: unexpected result");
        },
        [&] {
            if (wgk::api::buildWebData(*rows).etag.empty()) fail("build: no tag");
        },
        [&] {
            wgk::http::Request req("GET", "/web/data", {});
            auto res = runSync(io, wgk::api::handleWebData(*db, req));
            if (res.status != 200) fail("feed: status " + std::to_string(res.status));
            if (res.headers.get("ETag") != etag) fail("feed: unexpected tag");
            bodyBytes = res.body.size();
        },
        [&] {
            wgk::http::Headers h;
            h.add("If-None-Match", etag);
            wgk::http::Request req("GET", "/web/data", std::move(h));
            auto res = runSync(io, wgk::api::handleWebData(*db, req));
            if (res.status != 304) fail("feed304: status " + std::to_string(res.status));
        },
    };
    CURL* curl = nullptr;
    std::size_t received = 0;
    const std::string url = serverUrl + "/web/data";
    if (!serverUrl.empty()) {
        curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        phases.emplace_back([&] {
            received = 0;
            if (curl_easy_perform(curl) != CURLE_OK) fail("http: request failed");
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (status != 200 || received < bodyBytes / 2) fail("http: unexpected reply");
        });
    }
    const auto t = timeInTurns(phases);
    if (curl) curl_easy_cleanup(curl);
    db->close();
    PQfinish(conn);

    const double libpqMs = t[0].ms;
    const double readsMs = t[1].ms;
    std::printf("web_data: 100 lists, 1000 fields, 10000 items, 100000 values; body %zu bytes\n",
                bodyBytes);
    std::printf("median of %d runs in turns (ms)          time  this process's CPU\n", kRuns);
    const auto row = [&](const char* name, const Timing& f, bool ratios) {
        std::printf("  %-36s %8.1f %8.1f", name, f.ms, f.cpuMs);
        if (ratios) {
            std::printf("   x%.2f of pool reads, x%.2f of libpq", f.ms / readsMs, f.ms / libpqMs);
        }
        std::printf("\n");
    };
    row("four reads, libpq text", t[0], false);
    row("four reads, server pool", t[1], false);
    row("JSON text and tag alone", t[2], false);
    row("feed in process, 200", t[3], true);
    row("feed in process, 304", t[4], true);
    // The server's work is not this process's.
    if (curl) row("feed over HTTP, 200", t[5], true);
    return 0;
} catch (const std::exception& e) {
    fail(e.what());
}
