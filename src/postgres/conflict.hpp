#pragma once

#include <chrono>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace wgk::postgres {

/// A deadlock or serialization failure: the database rolled the statement's transaction back,
/// and running it again may well succeed.
bool isConflict(const base::Error& e);

/// Runs of a write that end in a conflict before its last error is given up on.
inline constexpr int kConflictAttempts = 5;

/// The pause after the attempt-th run ended in a conflict: 5 to 20 ms times the attempt, so
/// that two writers that collided do not collide again in step.
std::chrono::milliseconds conflictPause(int attempt);
asio::awaitable<void> pauseAfterConflict(int attempt);

/// Runs `attempt` (a callable returning an awaitable base::Result) again after a conflict, up to
/// kConflictAttempts runs in all; the last result comes back as it is. Only for writes that
/// may run again: a conflict has undone everything the run did.
template <class F>
std::invoke_result_t<F&> retryConflicts(F attempt) {
    for (int n = 1;; ++n) {
        auto r = co_await attempt();
        if (r || !isConflict(r.error()) || n >= kConflictAttempts) co_return r;
        co_await pauseAfterConflict(n);
    }
}

}  // namespace wgk::postgres
