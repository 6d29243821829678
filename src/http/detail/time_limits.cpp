/*
 * Enforces time limits on socket reads and writes with one repeating timer per sweep object
 * instead of one per operation. The first limit added starts the timer, each sweep arms the next,
 * and removing the last limit stops it. A limit that has run out is marked before its socket is
 * cancelled, so the aborted operation can tell a time-out from another cause.
 */
#include "http/detail/time_limits.hpp"

#include <ctime>

namespace wgk::http::detail {

namespace {

constexpr std::chrono::milliseconds kSweepInterval{250};

}  // namespace

Clock::time_point coarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return Clock::time_point(std::chrono::seconds(ts.tv_sec) +
                             std::chrono::nanoseconds(ts.tv_nsec));
}

void TimeLimitSweep::add(TimeLimit& limit) {
    limit.index_ = open_.size();
    open_.push_back(&limit);
    if (open_.size() == 1) sweepLater();
}

void TimeLimitSweep::remove(TimeLimit& limit) {
    // The last entry fills the gap, so removal takes constant time: taking A out of A, B, C leaves
    // C, B, and C's index becomes 0. The limit must be in the list.
    TimeLimit* last = open_.back();
    open_[limit.index_] = last;
    last->index_ = limit.index_;
    open_.pop_back();
    // An idle server keeps no timer running.
    if (open_.empty()) tick_.cancel();
}

void TimeLimitSweep::sweepLater() {
    tick_.expires_after(kSweepInterval);
    tick_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->open_.empty()) return;
        const auto now = coarseNow();
        for (TimeLimit* limit : self->open_) {
            if (limit->deadline_ > now) continue;
            // Cleared so that later sweeps don't cancel the same socket again.
            limit->deadline_ = kNoDeadline;
            limit->passed_ = true;
            boost::system::error_code ignored;
            limit->socket_.cancel(ignored);
        }
        self->sweepLater();
    });
}

}  // namespace wgk::http::detail
