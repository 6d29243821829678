#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace wgk::json {

/// Parses exactly one JSON value from the start of body into a DOM; whatever follows the
/// first complete value is never looked at. An empty or white-space-only body is an error
/// (Errc::kInvalid). Exact duplicate keys keep the last value; records that need the full
/// decoding rules use decode() instead.
base::Result<bjson::value> parseOne(std::string_view body);

}  // namespace wgk::json
