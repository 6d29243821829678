#pragma once

// The Boost namespace aliases, declared once for the whole project.
namespace boost::asio {}
namespace boost::beast::http {}
namespace boost::json {}

namespace wgk {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bjson = boost::json;
}  // namespace wgk
