/*
 * Reads timestamps leniently from raw JSON or from a string's content. readTimestamp trims JSON
 * white space, settles empty and null as 0, and sends a string's decoded content through
 * parseTimestamp; both paths end in readTruncatedNumber. That one checks the syntax itself,
 * converts to double and truncates to int64. Going through double means integers past 2^53 can be
 * rounded to a neighbour.
 */
#include "json/timestamp.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/asio.hpp"
#include "json/quote.hpp"

namespace wgk::json {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

base::Error numberError(std::string_view text, std::string_view why) {
    std::string msg = "parsing ";
    msg += quote(text);
    msg += ": ";
    msg += why;
    return base::Error(base::Errc::kInvalid, std::move(msg));
}

// Whether a syntactically valid decimal float has magnitude below 1: a range error for such a
// number is an underflow, which truncates to 0 rather than failing.
bool isBelowOne(std::string_view t) {
    std::size_t i = 0;
    long long leadingZeros = 0;  // zeros after the point before the first significant digit
    long long intDigits = 0;     // significant digits before the point
    bool seenPoint = false;
    bool seenNonZero = false;
    for (; i < t.size() && (isDigit(t[i]) || t[i] == '.'); ++i) {
        if (t[i] == '.') {
            seenPoint = true;
        } else if (!seenPoint) {
            if (t[i] != '0' || seenNonZero) {
                seenNonZero = true;
                ++intDigits;
            }
        } else if (!seenNonZero) {
            if (t[i] != '0') {
                seenNonZero = true;
            } else {
                ++leadingZeros;
            }
        }
    }
    // Digits that are all zero make the value zero whatever the exponent says.
    if (!seenNonZero) return true;
    long long exponent = 0;
    if (i < t.size()) {  // 'e' or 'E'
        // The text has already passed isDecimalFloat, so at least one digit follows the e and its
        // optional sign, and reading t[i] stays in range.
        ++i;
        const bool negative = t[i] == '-';
        if (t[i] == '-' || t[i] == '+') ++i;
        for (; i < t.size(); ++i) {
            // The exponent stops growing once it reaches a billion, so a long run of digits cannot
            // overflow it.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // Power of ten of the first significant digit. 123e-3 has three integer digits, so 3 - 1 - 3 =
    // -1, below one; 0.05e1 has one leading zero, so -1 - 1 + 1 = -1, also below one.
    const long long magnitude =
        intDigits > 0 ? intDigits - 1 + exponent : -leadingZeros - 1 + exponent;
    return magnitude < 0;
}

// Optional sign, digits with an optional fraction (".5" and "5." included), optional exponent.
bool isDecimalFloat(std::string_view t) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    }
    // Digits are counted on both sides of the point, so a lone point fails here while .5 and 5.
    // pass.
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t expStart = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        if (i == expStart) return false;
    }
    return i == t.size();
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

namespace detail {

base::Result<std::int64_t> readTruncatedNumber(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    // from_chars does not take a plus sign, so the sign is handled here. One sign is removed at
    // most; +-5 then fails the syntax check.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // Checked before from_chars, which would also accept inf and nan.
    if (!isDecimalFloat(t)) return numberError(text, "invalid syntax");
    double d = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    // from_chars reports overflow and underflow with the same code and leaves d untouched, so the
    // text decides which it was.
    if (res.ec == std::errc::result_out_of_range) {
        if (isBelowOne(t)) return 0;
        return numberError(text, "value out of range");
    }
    if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) {
        return numberError(text, "invalid syntax");
    }
    if (negative) d = -d;
    // 2^63 is exact as a double; anything at or past it (or not finite) has no int64 value.
    constexpr double kLimit = 9223372036854775808.0;
    // Must come before the cast, since converting a double outside the int64 range is undefined.
    // The bounds differ because -2^63 is an int64 and 2^63 is not.
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit) {
        return numberError(text, "value out of range");
    }
    return static_cast<std::int64_t>(std::trunc(d));
}

}  // namespace detail

base::Result<std::int64_t> parseTimestamp(std::string_view value) {
    auto r = detail::readTruncatedNumber(value);
    // The reader's own error is dropped, so this one has no cause; readTimestamp wraps it for bare
    // numbers.
    if (!r) return base::Error(base::Errc::kInvalid, "invalid timestamp " + quote(value));
    return *r;
}

base::Result<std::int64_t> readTimestamp(std::string_view rawJsonText) {
    std::string_view t = rawJsonText;
    while (!t.empty() && isJsonSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && isJsonSpace(t.back())) t.remove_suffix(1);
    if (t.empty() || t == "null") return 0;
    if (t.front() == '"') {
        boost::system::error_code ec;
        // A full parse decodes escapes in the string and rejects text after its closing quote.
        const bjson::value v = bjson::parse(t, ec);
        if (ec)
            return base::Error(base::Errc::kInvalid, "decode timestamp string: " + ec.message());
        return parseTimestamp(v.as_string());
    }
    auto r = detail::readTruncatedNumber(t);
    if (!r) return base::wrap("invalid timestamp " + quote(t), r.error());
    return *r;
}

}  // namespace wgk::json
