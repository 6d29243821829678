#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wgk::postgres::detail {

base::Error cancelledError();

/// libpq's message on one line: its inner newlines and tab indents become "; ".
std::string oneLine(std::string_view message);

}  // namespace wgk::postgres::detail
