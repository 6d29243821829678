#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Readers of the process environment. They read at every call and never fail: unset, empty
// or unreadable values give the fallback.

namespace wgk::config {

/// s without leading and trailing white space: ASCII space, \t \n \v \f \r and the Unicode
/// White_Space code points (U+0085, U+00A0, U+2000..U+200A, U+3000 ...).
std::string trimSpace(std::string_view s);

/// Splits at every ",", trims each piece and drops the empty ones.
std::vector<std::string> commaList(std::string_view value);

/// The trimmed value of the variable; "" when unset.
std::string envText(std::string_view name);

/// The trimmed value, or fallback when that is empty.
std::string envOrDefault(std::string_view name, std::string_view fallback);

/// The trimmed value read as a base-10 signed 64-bit integer with an optional + or - sign;
/// fallback when unset, empty, unreadable or out of range.
std::int64_t envInt64(std::string_view name, std::int64_t fallback);

/// The same rule as envInt64.
std::int64_t Int(std::string_view key, std::int64_t fallback);

/// True when the trimmed value equals "true" ignoring letter case.
bool envFlagTrimmed(std::string_view name);

/// True when the value, not trimmed, equals "true" ignoring letter case: " true" is false.
bool envFlagUntrimmed(std::string_view name);

}  // namespace wgk::config
