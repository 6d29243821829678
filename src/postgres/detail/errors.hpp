#pragma once

#include <string>
#include <string_view>

#include <boost/asio/cancellation_state.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace wgk::postgres::detail {

base::Error cancelledError();

/// Reads a coroutine's cancellation state. Use as
/// `isCancelled(co_await asio::this_coro::cancellation_state)`: awaiting a nested awaitable
/// after cancellation would throw instead.
inline bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

/// libpq's message on one line: its inner newlines and tab indents become "; ".
std::string oneLine(std::string_view message);

}  // namespace wgk::postgres::detail
