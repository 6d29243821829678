/*
 * Trims by narrowing a view from the front and then the back, without copying, and folds case one
 * byte at a time with no locale. The Unicode trim compares whole UTF-8 byte forms instead of
 * decoding, while the other two test single bytes.
 */
#include "base/text.hpp"

namespace wgk::base {

namespace {

// The UTF-8 forms of the non-ASCII White_Space code points.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Returns how many bytes to drop, 0 for none. s must not be empty. The forms are complete UTF-8
// characters, none a prefix of another, so the order of the table does not matter.
std::size_t leadingUnicodeSpace(std::string_view s) {
    if (isAsciiSpace(s.front())) return 1;
    for (const std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

std::size_t trailingUnicodeSpace(std::string_view s) {
    if (isAsciiSpace(s.back())) return 1;
    for (const std::string_view w : kWideSpaces) {
        // Matching the whole form, lead byte included, keeps this from cutting a longer character
        // that merely ends in the same byte.
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

template <class IsSpace>
std::string_view trimBytes(std::string_view s, IsSpace isSpace) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Unlike C's isspace, this accepts negative char values and does not depend on the locale.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimAsciiSpace(std::string_view s) {
    return trimBytes(s, isAsciiSpace);
}

std::string_view trimSpaceTab(std::string_view s) {
    return trimBytes(s, isSpaceOrTab);
}

std::string_view trimUnicodeSpace(std::string_view s) {
    // Goes round again after each match, so ASCII and wide spaces may be mixed; the empty test
    // also guards front().
    while (!s.empty()) {
        const std::size_t n = leadingUnicodeSpace(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        const std::size_t n = trailingUnicodeSpace(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

char toLowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = toLowerAscii(c);
    }
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // With equal lengths settled first, i is in range for both views.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    }
    return true;
}

bool startsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace wgk::base
