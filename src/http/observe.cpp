/*
 * Counts and times requests by route and writes one log line for each. withObservability registers
 * all its series when the handler is built, then on each request picks a slot by route, method and
 * status class and hands a finished line to RequestLog. RequestLog queues lines under a mutex, and
 * its own thread takes them out in batches and writes them. Metrics and log share the method names
 * and the "unmatched" label, so the two can be matched up.
 */
#include "http/observe.hpp"

#include <array>
#include <exception>
#include <memory>

namespace wgk::http {

namespace {

// The position here is the first index into RouteMetrics::requests, so the sizes must agree.
// "other" has to stay last, as methodIndex falls back to the last entry.
constexpr std::array<std::string_view, 8> kMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "other"};
constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Requests that no route served: CORS preflights, HTTPS refusals, redirects to a clean path.
constexpr std::string_view kUnmatched = "unmatched";

std::size_t methodIndex(std::string_view method) {
    for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
        if (kMethods[i] == method) return i;
    }
    return kMethods.size() - 1;
}

// 404 / 100 is 4, which gives index 3, "4xx". A status outside 100 to 599, such as 0 or 600, is
// counted as "5xx" and keeps the index in range.
std::size_t classIndex(unsigned status) {
    const unsigned c = status / 100;
    return c >= 1 && c <= 5 ? c - 1 : 4;
}

// Every series is registered here, at start-up, so that the request path only indexes.
struct RouteMetrics {
    std::array<std::array<base::metrics::Counter, 5>, 8> requests;
    base::metrics::Histogram duration;
};

// Slot 0 is for unmatched requests and pattern i - 1 gets slot i, the same shift the request path
// applies to routeIndex(). "GET /x" is split into method and route and registers 2 * 5 = 10
// counters, for GET and HEAD; a pattern without a method registers 8 * 5 = 40.
std::vector<RouteMetrics> registerRouteMetrics(const std::vector<std::string>& patterns) {
    auto& reg = base::metrics::registry();
    std::vector<RouteMetrics> out(patterns.size() + 1);
    for (std::size_t i = 0; i <= patterns.size(); ++i) {
        const std::string_view pattern = i == 0 ? kUnmatched : std::string_view(patterns[i - 1]);
        const auto space = pattern.find(' ');
        const std::string_view fixed =
            space == std::string_view::npos ? std::string_view() : pattern.substr(0, space);
        const std::string route(space == std::string_view::npos ? pattern
                                                                : pattern.substr(space + 1));
        for (std::size_t m = 0; m < kMethods.size(); ++m) {
            // A pattern with a method serves only that one (and HEAD for GET).
            if (!fixed.empty() && kMethods[m] != fixed &&
                !(fixed == "GET" && kMethods[m] == "HEAD"))
                continue;
            for (std::size_t c = 0; c < kClasses.size(); ++c) {
                out[i].requests[m][c] =
                    reg.counter("wgk_http_requests_total",
                                "HTTP requests by route pattern, method and status class.",
                                {{"route", route},
                                 {"method", std::string(kMethods[m])},
                                 {"status", std::string(kClasses[c])}},
                                true);
            }
        }
        out[i].duration = reg.histogram("wgk_http_request_duration_seconds",
                                        "Time from the request's header to its reply, by route.",
                                        {{"route", route}},
                                        base::metrics::kLatencyBounds,
                                        true);
    }
    return out;
}

}  // namespace

// `writer_` is declared last in the class, so the thread starts after the mutex, queue and flag it
// uses have been built.
RequestLog::RequestLog(std::FILE* out, std::size_t maxQueued)
    : out_(out),
      maxQueued_(maxQueued),
      dropped_(base::metrics::registry().counter(
          "wgk_request_log_dropped_total",
          "Request log lines dropped because the writer fell behind.")),
      writer_([this] { run(); }) {}

// The flag is set under the lock, so the writer cannot miss it between testing its condition and
// going to sleep. join() then waits until the remaining lines are written.
RequestLog::~RequestLog() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void RequestLog::write(std::string line) {
    {
        std::lock_guard lock(mu_);
        if (queue_.size() >= maxQueued_) {
            dropped_.add();
            return;
        }
        queue_.push_back(std::move(line));
    }
    // Notified after the lock is released, so the woken writer does not run straight into a held
    // mutex.
    wake_.notify_one();
}

void RequestLog::run() {
    std::deque<std::string> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the loop: lines still queued are written first, and the
            // next round finds the queue empty.
            if (queue_.empty() && stopping_) return;
            // Takes the whole queue in one step and leaves the emptied batch in its place. The
            // file is written without the lock, so write() waits for this swap at most, and lines
            // in the batch no longer count towards `maxQueued_`.
            batch.swap(queue_);
        }
        for (const auto& line : batch) std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
        batch.clear();
    }
}

std::string requestLogLine(std::string_view method,
                           std::string_view route,
                           unsigned status,
                           std::size_t bytes,
                           std::chrono::nanoseconds duration,
                           std::string_view client) {
    // Even the largest 64-bit nanosecond count is about 9.2e12 ms, 13 digits plus ".", three
    // decimals and a sign, which fits. 1500000 ns prints as "1.500".
    char ms[32];
    std::snprintf(
        ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(duration).count());
    std::string line = "[request] method=";
    // An unknown method is logged as "other", so text made up by a client does not reach the line.
    line += methodLabel(method) == "other" ? "other" : method;
    line += " route=";
    line += route.empty() ? kUnmatched : route;
    line += " status=" + std::to_string(status);
    line += " bytes=" + std::to_string(bytes);
    line += " duration_ms=";
    line += ms;
    line += " client=";
    line += client.empty() ? "-" : client;
    line += '\n';
    return line;
}

std::string_view methodLabel(std::string_view method) {
    return kMethods[methodIndex(method)];
}

Handler withObservability(const Router& router,
                          const std::vector<IpNetwork>& trusted,
                          RequestLog* log,
                          Handler next) {
    // The table is sized from the patterns known now, so the routes must be in the router before
    // this call. Copies of the handler share it through the pointer.
    auto metrics =
        std::make_shared<const std::vector<RouteMetrics>>(registerRouteMetrics(router.patterns()));
    return [metrics, &trusted, log, next = std::move(next)](
               Request& req) -> asio::awaitable<Response> {
        const auto start = std::chrono::steady_clock::now();
        // A handler that throws still counts, as the 500 the server answers with.
        unsigned status = 500;
        std::size_t bytes = 0;
        auto record = [&] {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // Read when recording, after the inner handlers have run, since the route is found in
            // there.
            const int slot = req.routeIndex() + 1;  // 0: no route
            const auto& m = (*metrics)[static_cast<std::size_t>(slot)];
            m.requests[methodIndex(req.method())][classIndex(status)].add();
            m.duration.observe(elapsed);
            if (log != nullptr) {
                log->write(requestLogLine(req.method(),
                                          req.routePattern(),
                                          status,
                                          bytes,
                                          elapsed,
                                          clientIP(req, trusted)));
            }
        };
        std::exception_ptr failure;
        try {
            Response res = co_await next(req);
            status = res.status;
            // A HEAD reply is logged with 0 bytes, whatever body the handler built.
            bytes = req.method() == "HEAD" ? 0 : res.body.size();
            record();
            co_return res;
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached just after an exception, as the normal path returns above: status is still 500
        // and bytes 0 if the inner handler threw. The exception then goes on to the caller
        // unchanged.
        record();
        std::rethrow_exception(failure);
    };
}

}  // namespace wgk::http
