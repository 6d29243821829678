#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/asio.hpp"

namespace wgk::http::detail {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

/// The monotonic clock as the kernel last ticked it, a few milliseconds behind: limits checked
/// every 250 ms need no more, and it is read several times a request without the time counter.
Clock::time_point coarseNow();

/// The time limit of one connection's read or write under way, which its thread's sweep checks:
/// once it has passed, the sweep cancels the socket's operations.
class TimeLimit {
public:
    explicit TimeLimit(asio::ip::tcp::socket& socket) : socket_(socket) {}
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    /// Limits the reads and writes until the guard goes.
    class [[nodiscard]] Guard {
    public:
        explicit Guard(TimeLimit& limit) : limit_(limit) {}
        ~Guard() { limit_.deadline_ = kNoDeadline; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        TimeLimit& limit_;
    };
    Guard until(Clock::time_point at) {
        deadline_ = at;
        return Guard(*this);
    }
    Guard within(std::chrono::milliseconds d) { return until(coarseNow() + d); }
    /// Brings the limit of the read or write under way forward to `at` if it is later.
    void tighten(Clock::time_point at) {
        if (at < deadline_) deadline_ = at;
    }

    /// Whether a sweep found a limit passed: an aborted operation then means a time-out.
    bool passed() const { return passed_; }

private:
    friend class TimeLimitSweep;
    asio::ip::tcp::socket& socket_;
    Clock::time_point deadline_ = kNoDeadline;
    bool passed_ = false;
    std::size_t index_ = 0;  // in the sweep's list
};

/// The time limits of one context's connections, checked by its thread every 250 ms while any
/// is open: a timer armed and cancelled around every read and write cost a tenth of a small
/// request. Used only on that thread.
class TimeLimitSweep : public std::enable_shared_from_this<TimeLimitSweep> {
public:
    explicit TimeLimitSweep(asio::io_context& context) : tick_(context) {}

    /// For as long as the connection's session runs.
    void add(TimeLimit& limit);
    void remove(TimeLimit& limit);

private:
    void sweepLater();

    asio::steady_timer tick_;
    std::vector<TimeLimit*> open_;
};

}  // namespace wgk::http::detail
