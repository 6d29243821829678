#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wgk::json {

/// Appends the one JSON value of `text` in canonical form: object members sorted by key in
/// UTF-16 code unit order (JavaScript's default sort), no white space, strings as
/// appendScriptString writes them, integers in decimal, nested objects the same way. Text that
/// does not parse, or a number with a fraction or exponent or beyond 64 bits, is an error
/// (Errc::kInvalid); `out` may then hold part of the value.
base::Result<void> appendCanonicalJson(std::string& out, std::string_view text);

/// s as JavaScript's JSON.stringify writes a string, quotes included: only '"', '\\' and the
/// code points below U+0020 are escaped (\b \t \n \f \r, else \u00xx); s must be valid UTF-8.
void appendScriptString(std::string& out, std::string_view s);

/// Whether a comes before b when both, valid UTF-8, are compared as UTF-16 code units.
bool isBeforeInUtf16(std::string_view a, std::string_view b);

}  // namespace wgk::json
