#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/asio.hpp"

namespace wgk::base::testing {

/// Runs one coroutine to completion on a private event loop; what it throws is rethrown here.
template <class T>
T runSync(asio::awaitable<T> op) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace wgk::base::testing
