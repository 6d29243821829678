/*
 * Decides which database errors count as conflicts and spaces out the runs that follow them.
 */
#include "postgres/conflict.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "postgres/sqlstate.hpp"

namespace wgk::postgres {

bool isConflict(const base::Error& e) {
    return e.sqlstate() == sqlstate::kDeadlockDetected ||
           e.sqlstate() == sqlstate::kSerializationFailure;
}

// The remainder is 0 to 15, so attempt 3 waits 15 to 60 ms. Each thread seeds its own generator,
// which therefore needs no lock.
std::chrono::milliseconds conflictPause(int attempt) {
    static thread_local std::minstd_rand random(std::random_device{}());
    return std::chrono::milliseconds(attempt * (5 + static_cast<int>(random() % 16)));
}

asio::awaitable<void> pauseAfterConflict(int attempt) {
    asio::steady_timer pause(co_await asio::this_coro::executor, conflictPause(attempt));
    // as_tuple returns the timer's error as a value, so a cancelled wait ends the pause early
    // instead of throwing.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace wgk::postgres
