#include "sync/slots.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "base/metrics.hpp"

namespace wgk::sync {

namespace {

const base::metrics::Gauge& busyGauge() {
    static const auto g =
        base::metrics::registry().gauge("wgk_sync_slots_busy", "Sync slots taken.");
    return g;
}

const base::metrics::Gauge& waitersGauge() {
    static const auto g = base::metrics::registry().gauge("wgk_sync_slot_waiters",
                                                          "Sync requests waiting for a slot.");
    return g;
}

}  // namespace

// The timer only parks the waiter: release() hands the slot over by setting granted and
// cancelling the wait on the waiter's own executor, never touching the timer from its thread.
struct SyncSlots::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;  // guarded by SyncSlots::mu_
};

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
SyncSlot& SyncSlot::operator=(SyncSlot&& other) noexcept {
    if (this != &other) {
        if (slots_ != nullptr) slots_->release();
        slots_ = std::exchange(other.slots_, nullptr);
    }
    return *this;
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
SyncSlot::~SyncSlot() {
    if (slots_ != nullptr) slots_->release();
}

SyncSlots::SyncSlots(std::size_t count) : free_(count) {
    (void)busyGauge();
    (void)waitersGauge();
}

std::size_t SyncSlots::available() {
    std::lock_guard lock(mu_);
    return free_;
}

asio::awaitable<SyncSlot> SyncSlots::acquire() {
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    {
        std::lock_guard lock(mu_);
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            busyGauge().add(1);
            co_return SyncSlot(this);
        }
        waiters_.push_back(waiter);
    }
    waitersGauge().add(1);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    // Ends with operation_aborted both when release() hands over a slot and when the request
    // is cancelled; `granted` tells the two apart.
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool cancelled = base::isCancelled(co_await asio::this_coro::cancellation_state);
    waitersGauge().add(-1);
    {
        std::lock_guard lock(mu_);
        if (!waiter->granted) {
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
            co_return SyncSlot();
        }
    }
    // Granted and cancelled at once: the slot goes to the next waiter, not to a request
    // nobody waits for.
    SyncSlot slot(this);
    if (cancelled) co_return SyncSlot();
    co_return slot;
}

void SyncSlots::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
            ++free_;
            busyGauge().add(-1);
            return;
        }
        next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
    }
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

}  // namespace wgk::sync
