/*
 * Turns environment variables into text, integers, flags and fallback values, and splits comma
 * lists. The trimmed readers build on envText, so padding is gone before a fallback, integer or
 * flag is decided, while envUntrimmed and envFlagUntrimmed look at the raw value. An unset
 * variable and an empty one give the same result, because the nullptr from lookup becomes an empty
 * string or false.
 */
#include "config/env.hpp"

#include <charconv>
#include <cstdlib>

#include "base/text.hpp"

namespace wgk::config {

namespace {

// getenv wants a terminated name; nullptr when unset.
const char* lookup(std::string_view name) {
    return std::getenv(std::string(name).c_str());
}

}  // namespace

std::vector<std::string> commaList(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view piece = base::trimUnicodeSpace(value.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        // After "a," the rest is empty, has no comma and ends the loop, so a trailing comma adds
        // no piece.
        value.remove_prefix(comma + 1);
    }
    return out;
}

std::string envUntrimmed(std::string_view name) {
    const char* v = lookup(name);
    return v == nullptr ? std::string() : std::string(v);
}

std::string envText(std::string_view name) {
    const char* v = lookup(name);
    return v == nullptr ? std::string() : std::string(base::trimUnicodeSpace(v));
}

std::string envOrDefault(std::string_view name, std::string_view fallback) {
    std::string v = envText(name);
    return v.empty() ? std::string(fallback) : v;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes a minus sign but not a plus; strip the plus only before a digit, so
    // "+-5" stays unreadable.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') {
        digits.remove_prefix(1);
    }
    std::int64_t v = 0;
    const char* end = digits.data() + digits.size();
    // Reading stops at the first character that does not fit: "12abc" gives 12 with res.ptr at
    // "a", which is why only a stop at end counts as success.
    const auto res = std::from_chars(digits.data(), end, v, 10);
    if (digits.empty() || res.ec != std::errc{} || res.ptr != end) return std::nullopt;
    return v;
}

std::int64_t envInt64(std::string_view name, std::int64_t fallback) {
    return parseInt64(envText(name)).value_or(fallback);
}

bool envFlagTrimmed(std::string_view name) {
    return base::equalsIgnoringAsciiCase(envText(name), "true");
}

bool envFlagUntrimmed(std::string_view name) {
    const char* v = lookup(name);
    return v != nullptr && base::equalsIgnoringAsciiCase(v, "true");
}

}  // namespace wgk::config
