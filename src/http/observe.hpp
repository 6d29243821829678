#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/metrics.hpp"
#include "http/client_ip.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

namespace wgk::http {

/// The request log's writer: lines are queued and written by a thread of its own, so a slow
/// reader of standard output never stalls an event loop. Past `maxQueued` waiting lines new
/// ones are dropped and counted.
class RequestLog {
public:
    explicit RequestLog(std::FILE* out, std::size_t maxQueued = 8192);
    /// Writes what is queued, then stops the writer.
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    void write(std::string line);

private:
    void run();

    std::FILE* out_;
    std::size_t maxQueued_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    base::metrics::Counter dropped_;
    std::thread writer_;
};

/// One request log line. It carries the route pattern, never the path or query as sent, and no
/// header: ids, tokens, cookies and query secrets cannot reach it.
std::string requestLogLine(std::string_view method,
                           std::string_view route,
                           unsigned status,
                           std::size_t bytes,
                           std::chrono::nanoseconds duration,
                           std::string_view client);

/// The method as a metrics label: the standard ones as they are, anything else "other".
std::string_view methodLabel(std::string_view method);

/// The outermost layer: counts every request by route pattern, method and status class, times
/// it per route, and writes a request log line when `log` is set. `router` holds the table the
/// patterns come from; it, `trusted` and `log` must outlive the handler.
Handler withObservability(const Router& router,
                          const std::vector<IpNetwork>& trusted,
                          RequestLog* log,
                          Handler next);

}  // namespace wgk::http
