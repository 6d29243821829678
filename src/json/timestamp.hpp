#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace wgk::json {

/// Milliseconds since the Unix epoch. Written as a plain integer; read leniently (a number or
/// a string holding a number, truncated toward zero).
struct Timestamp {
    std::int64_t ms = 0;

    friend bool operator==(Timestamp, Timestamp) = default;
};

/// Reads the text of a JSON string's content as a timestamp. The text is not trimmed.
/// Error: "invalid timestamp %q".
base::Result<std::int64_t> parseTimestamp(std::string_view value);

/// Reads one raw JSON value: empty or null is 0, a string goes through parseTimestamp, anything
/// else is read as a number. Error: "invalid timestamp %q: %w" for an unreadable number.
base::Result<std::int64_t> readTimestamp(std::string_view rawJsonText);

namespace detail {
/// The number rule shared by both readers: a decimal float, truncated toward zero. Values that
/// are not finite or do not fit in 64 bits are errors, never converted.
base::Result<std::int64_t> readTruncatedNumber(std::string_view text);
}  // namespace detail

}  // namespace wgk::json
