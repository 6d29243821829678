#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"

namespace wgk::sync {

class SyncSlots;

/// A taken slot; given back when it goes out of scope. Empty when the wait was cancelled.
class SyncSlot {
public:
    SyncSlot() = default;
    explicit SyncSlot(SyncSlots* slots) : slots_(slots) {}
    SyncSlot(SyncSlot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    // Both give the slot back through asio::post, which throws only when it cannot allocate:
    // terminating then beats losing the slot for good.
    SyncSlot& operator=(SyncSlot&& other) noexcept;  // NOLINT(bugprone-exception-escape)
    ~SyncSlot();                                     // NOLINT(bugprone-exception-escape)

    explicit operator bool() const { return slots_ != nullptr; }

private:
    SyncSlots* slots_ = nullptr;
};

/// A counting semaphore for coroutines, safe to use from several threads. Waiters are served
/// in arrival order; a waiter whose coroutine is cancelled leaves the queue.
class SyncSlots {
public:
    explicit SyncSlots(std::size_t count);
    SyncSlots(const SyncSlots&) = delete;
    SyncSlots& operator=(const SyncSlots&) = delete;

    /// Waits for a free slot on the calling coroutine's executor; an empty SyncSlot when the
    /// coroutine was cancelled first.
    asio::awaitable<SyncSlot> acquire();

    std::size_t available();

private:
    friend class SyncSlot;
    struct Waiter;

    void release();

    std::mutex mu_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace wgk::sync
