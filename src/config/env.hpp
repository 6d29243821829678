#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers of the process environment. They read at every call and never fail: unset, empty
// or unreadable values give the fallback. The server reads its settings through them once, at
// start-up (app/settings).

namespace wgk::config {

/// Splits at every ",", trims each piece (base::trimUnicodeSpace) and drops the empty ones.
std::vector<std::string> commaList(std::string_view value);

/// The value of the variable as it is set, not trimmed; "" when unset.
std::string envUntrimmed(std::string_view name);

/// The value of the variable trimmed with base::trimUnicodeSpace; "" when unset.
std::string envText(std::string_view name);

/// The trimmed value, or fallback when that is empty.
std::string envOrDefault(std::string_view name, std::string_view fallback);

/// `text` read as a base-10 signed 64-bit integer with an optional + or - sign and nothing
/// else around it; nullopt when empty, unreadable or out of range.
std::optional<std::int64_t> parseInt64(std::string_view text);

/// The trimmed value read with parseInt64; fallback when unset, empty, unreadable or out of
/// range.
std::int64_t envInt64(std::string_view name, std::int64_t fallback);

/// True when the trimmed value equals "true" ignoring letter case.
bool envFlagTrimmed(std::string_view name);

/// True when the value, not trimmed, equals "true" ignoring letter case: " true" is false.
bool envFlagUntrimmed(std::string_view name);

}  // namespace wgk::config
