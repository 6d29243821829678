#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace wgk::http {

/// The one shape of handlers, guards and middleware.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace wgk::http
