#pragma once

#include <string>
#include <string_view>

namespace wgk::json {

/// s in double quotes for error messages: quotes, backslashes, control characters, invalid
/// UTF-8 bytes and invisible or separator code points are escaped; other text stays readable.
std::string quote(std::string_view s);

}  // namespace wgk::json
