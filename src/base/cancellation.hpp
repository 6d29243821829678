#pragma once

#include <boost/asio/cancellation_state.hpp>

#include "base/asio.hpp"

namespace wgk::base {

/// Whether a coroutine has been asked to stop. Use as
/// `isCancelled(co_await asio::this_coro::cancellation_state)`: awaiting a nested awaitable
/// after cancellation would throw instead.
inline bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace wgk::base
