#include "config/env.hpp"

#include <charconv>
#include <cstdlib>

namespace wgk::config {

namespace {

// The UTF-8 forms of the non-ASCII white space code points.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t leadingSpace(std::string_view s) {
    if (isAsciiSpace(s.front())) return 1;
    for (std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

std::size_t trailingSpace(std::string_view s) {
    if (isAsciiSpace(s.back())) return 1;
    for (std::string_view w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

std::string_view trimView(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = leadingSpace(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        const std::size_t n = trailingSpace(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

// getenv wants a terminated name; nullptr when unset.
const char* lookup(std::string_view name) {
    return std::getenv(std::string(name).c_str());
}

bool equalsTrueIgnoringCase(std::string_view v) {
    if (v.size() != 4) return false;
    constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] + 32) : v[i];
        if (c != kTrue[i]) return false;
    }
    return true;
}

}  // namespace

std::string trimSpace(std::string_view s) {
    return std::string(trimView(s));
}

std::vector<std::string> commaList(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view piece = trimView(value.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

std::string envText(std::string_view name) {
    const char* v = lookup(name);
    return v == nullptr ? std::string() : trimSpace(v);
}

std::string envOrDefault(std::string_view name, std::string_view fallback) {
    std::string v = envText(name);
    return v.empty() ? std::string(fallback) : v;
}

std::int64_t envInt64(std::string_view name, std::int64_t fallback) {
    const std::string text = envText(name);
    std::string_view digits = text;
    // from_chars takes a minus sign but not a plus; strip the plus only before a digit, so
    // "+-5" stays unreadable.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') {
        digits.remove_prefix(1);
    }
    std::int64_t v = 0;
    const char* end = digits.data() + digits.size();
    const auto res = std::from_chars(digits.data(), end, v, 10);
    if (digits.empty() || res.ec != std::errc{} || res.ptr != end) return fallback;
    return v;
}

std::int64_t Int(std::string_view key, std::int64_t fallback) {
    return envInt64(key, fallback);
}

bool envFlagTrimmed(std::string_view name) {
    return equalsTrueIgnoringCase(envText(name));
}

bool envFlagUntrimmed(std::string_view name) {
    const char* v = lookup(name);
    return v != nullptr && equalsTrueIgnoringCase(v);
}

}  // namespace wgk::config
