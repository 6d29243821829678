/*
 * Turns Set-Cookie header values into Cookie objects and back. parseSetCookie splits a header at
 * its semicolons: the first part must be a valid name=value pair or the whole cookie is refused,
 * while an odd attribute after it never causes a refusal. serializeCookie checks the fields again
 * instead of relying on the parser, so a Cookie filled in by other code cannot smuggle a semicolon
 * or control byte into the header. The functions share no state beyond the Cookie or DateFields
 * passed along.
 */
#include "authclient/cookie.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "base/text.hpp"

namespace wgk::authclient {

namespace {

// Accepts printable ASCII except space and the listed separators, so "auth_session" passes and
// "bad name" does not.
bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
           std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Space and comma are accepted: servers send them unquoted and browsers take them.
bool isCookieValueByte(unsigned char c) {
    // The two callers treat a failing byte differently: readNameValue refuses the cookie,
    // serializeCookie drops the byte.
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads 1 to maxDigits digits at s[pos]; the digit run must end there.
std::optional<int> readDigits(std::string_view s,
                              std::size_t& pos,
                              std::size_t minDigits,
                              std::size_t maxDigits) {
    const std::size_t start = pos;
    int v = 0;
    while (pos < s.size() && isDigit(s[pos]) && pos - start < maxDigits) {
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    // The minimum keeps a lone digit from being read as a year. pos may have moved even on
    // failure, so callers must not reuse it.
    if (pos - start < minDigits) return std::nullopt;
    // Refuses a longer run instead of cutting it: with a maximum of 2, "2024" stops after "20",
    // sees another digit and fails, so a year is not taken for a day.
    if (pos < s.size() && isDigit(s[pos])) return std::nullopt;
    return v;
}

bool isDateDelimiter(unsigned char c) {
    // The ranges leave out digits and ":", so "07:08:09" stays one token while "06-May-2024"
    // splits into three.
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
           (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

// What the cookie-date algorithm collects: each from the first token that fits it.
struct DateFields {
    // hour, minute and second are set together by readTime, so testing hour alone tells whether a
    // time was found.
    std::optional<int> hour, minute, second, day, month, year;
};

// "h:m:s", one or two digits each.
bool readTime(std::string_view token, DateFields& f) {
    std::size_t p = 0;
    const auto h = readDigits(token, p, 1, 2);
    if (!h || p >= token.size() || token[p] != ':') return false;
    ++p;
    const auto m = readDigits(token, p, 1, 2);
    if (!m || p >= token.size() || token[p] != ':') return false;
    ++p;
    const auto s = readDigits(token, p, 1, 2);
    if (!s) return false;
    // Stored only once all three parts have been read, so a token such as "10:20" leaves no
    // half-filled time behind.
    f.hour = h;
    f.minute = m;
    f.second = s;
    return true;
}

std::optional<int> readMonth(std::string_view token) {
    static constexpr std::string_view kMonths[] = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() < 3) return std::nullopt;
    for (int m = 0; m < 12; ++m) {
        // Only the first three letters count, so "Sep" and "September" both give 9.
        if (base::equalsIgnoringAsciiCase(token.substr(0, 3), kMonths[m])) return m + 1;
    }
    return std::nullopt;
}

// Gives the token to the first field still missing that it fits: time, day, month, year.
void takeDateToken(std::string_view token, DateFields& f) {
    // Time must be tried before day, or "08:49:37" would be read as day 8. In "Sun, 06 Nov 1994
    // 08:49:37 GMT" the tokens "Sun" and "GMT" fit nothing and are ignored.
    if (!f.hour && readTime(token, f)) return;
    if (!f.day) {
        std::size_t p = 0;
        if (const auto d = readDigits(token, p, 1, 2)) {
            f.day = d;
            return;
        }
    }
    if (!f.month) {
        if (const auto m = readMonth(token)) {
            f.month = m;
            return;
        }
    }
    if (!f.year) {
        std::size_t p = 0;
        if (const auto y = readDigits(token, p, 2, 4)) f.year = y;
    }
}

std::optional<std::chrono::sys_seconds> timeOf(const DateFields& f) {
    if (!f.hour || !f.day || !f.month || !f.year) return std::nullopt;
    int y = *f.year;
    // Short years map to 1970 through 2069: 94 becomes 1994 and 24 becomes 2024. A three-digit
    // year stays as it is and fails the 1601 check below.
    if (y >= 70 && y <= 99) y += 1900;
    if (y >= 0 && y <= 69) y += 2000;
    if (*f.day < 1 || *f.day > 31 || y < 1601 || *f.hour > 23 || *f.minute > 59 || *f.second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{y},
                                           std::chrono::month{static_cast<unsigned>(*f.month)},
                                           std::chrono::day{static_cast<unsigned>(*f.day)}};
    // Catches days that pass the 1 to 31 check but not the calendar, such as 30 February.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{*f.hour} +
           std::chrono::minutes{*f.minute} + std::chrono::seconds{*f.second};
}

// The lenient cookie-date algorithm browsers use, so that every date form servers send reads.
std::optional<std::chrono::sys_seconds> parseCookieDate(std::string_view text) {
    DateFields fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t end = i;
        while (end < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        i = end;
        // Delimiters at the end of the text leave an empty token, which must not reach the fields.
        if (!token.empty()) takeDateToken(token, fields);
    }
    return timeOf(fields);
}

std::string formatHttpDate(std::chrono::sys_seconds t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds towards the past, so the time of day is not negative before 1970: one second
    // before the epoch gives day -1 and 23:59:59.
    const auto days = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss hms{t - days};
    char buf[40];
    std::snprintf(buf,
                  sizeof buf,
                  "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[std::chrono::weekday{days}.c_encoding()],
                  unsigned(date.day()),
                  kMonths[unsigned(date.month()) - 1],
                  int(date.year()),
                  static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

std::optional<std::int64_t> parseMaxAge(std::string_view v) {
    if (v.empty()) return std::nullopt;
    const bool negative = v.front() == '-';
    const std::string_view digits = negative ? v.substr(1) : v;
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (!isDigit(c)) return std::nullopt;
    }
    // Comes after the digit check, so "-5" gives 0 while "-5x" and "-" are refused. The exact
    // negative number does not matter, as zero already means expired.
    if (negative) return 0;
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for 64 bits becomes the largest one, so a very long lifetime stays long
    // instead of being lost.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
    return n;
}

bool isValidDomain(std::string_view d) {
    // A dot left after parsing took one off ("Domain=..x") would be taken off again by the
    // browser, widening a cookie it would have refused to one it accepts.
    if (d.empty() || d.size() > 255 || d.front() == '.') return false;
    for (const char c : d) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                        c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// What may stand in an attribute: printable ASCII other than ";".
bool isAttributeByte(char c) {
    // Works whether char is signed or not: a byte above 0x7f is either negative or too large, and
    // fails both ways.
    return c >= 0x20 && c < 0x7f && c != ';';
}

std::string sanitizeAttribute(std::string_view v) {
    std::string out;
    for (const char c : v) {
        if (isAttributeByte(c)) out += c;
    }
    return out;
}

// "name=value", the value unquoted; false when either cannot stand in a cookie.
bool readNameValue(std::string_view pair, Cookie& c) {
    // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    c.name = std::string(base::trimAsciiSpace(pair.substr(0, eq)));
    if (!isToken(c.name)) return false;
    std::string_view value = base::trimAsciiSpace(pair.substr(eq + 1));
    // The size check keeps a single quote mark from counting as a pair; it then fails the byte
    // check below. quoted is remembered so that serializeCookie can put the marks back.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        c.quoted = true;
    }
    for (const char ch : value) {
        if (!isCookieValueByte(static_cast<unsigned char>(ch))) return false;
    }
    c.value = std::string(value);
    return true;
}

// One "key=value" or "key" attribute; what is not understood is kept as sent.
void readAttribute(std::string_view part, Cookie& c) {
    const auto attrEq = part.find('=');
    // Without "=", attrEq is npos and substr takes the whole part, which is how bare flags such as
    // "Secure" get their key.
    const std::string key = base::toLowerAscii(base::trimAsciiSpace(part.substr(0, attrEq)));
    const std::string_view val = attrEq == std::string_view::npos
                                     ? std::string_view{}
                                     : base::trimAsciiSpace(part.substr(attrEq + 1));
    if (key == "secure") {
        c.secure = true;
    } else if (key == "httponly") {
        c.httpOnly = true;
    } else if (key == "samesite") {
        const std::string lower = base::toLowerAscii(val);
        c.sameSite = lower == "lax"      ? SameSite::kLax
                     : lower == "strict" ? SameSite::kStrict
                     : lower == "none"   ? SameSite::kNone
                                         : SameSite::kUnset;
    } else if (key == "domain") {
        std::string_view d = val;
        // Removes one dot only: ".example.com" becomes "example.com", while "..x" keeps a dot that
        // isValidDomain later refuses.
        if (!d.empty() && d.front() == '.') d.remove_prefix(1);
        c.domain = std::string(d);
    } else if (key == "path") {
        c.path = std::string(val);
    } else if (key == "max-age") {
        // A later valid Max-Age replaces an earlier one; an unreadable one leaves it in place and
        // is kept as text.
        if (auto age = parseMaxAge(val)) {
            c.maxAge = age;
        } else {
            c.unparsed.emplace_back(part);
        }
    } else if (key == "expires") {
        // The text is kept even when no date can be read from it; expires is then empty and
        // serializeCookie writes no Expires.
        c.rawExpires = std::string(val);
        c.expires = parseCookieDate(val);
    } else {
        c.unparsed.emplace_back(part);
    }
}

}  // namespace

std::optional<Cookie> parseSetCookie(std::string_view header) {
    Cookie c;
    c.raw = std::string(header);
    std::size_t semi = header.find(';');
    if (!readNameValue(base::trimAsciiSpace(header.substr(0, semi)), c)) return std::nullopt;
    while (semi != std::string_view::npos) {
        const std::size_t start = semi + 1;
        semi = header.find(';', start);
        // For the last part semi is npos, and substr cuts the oversized length at the end of the
        // header. Empty parts, as in "a=b;;", are skipped.
        const std::string_view part = base::trimAsciiSpace(header.substr(start, semi - start));
        if (!part.empty()) readAttribute(part, c);
    }
    return c;
}

std::vector<Cookie> parseSetCookies(const std::vector<std::string_view>& headers) {
    std::vector<Cookie> out;
    for (const auto h : headers) {
        // A refused header is left out and the rest keep their order, so the result can be shorter
        // than the input. Repeated names are not merged.
        if (auto c = parseSetCookie(h)) out.push_back(std::move(*c));
    }
    return out;
}

std::optional<std::string> serializeCookie(const Cookie& c) {
    if (!isToken(c.name)) return std::nullopt;
    std::string value;
    for (const char ch : c.value) {
        if (isCookieValueByte(static_cast<unsigned char>(ch))) value += ch;
    }
    // Space and comma are accepted in values but go out in quotes: a b is written as "a b", and
    // readNameValue removes the quotes again.
    const bool quote = c.quoted || value.find_first_of(" ,") != std::string::npos;
    std::string out = c.name;
    out += '=';
    if (quote) out += '"';
    out += value;
    if (quote) out += '"';
    if (const std::string path = sanitizeAttribute(c.path); !path.empty()) {
        out += "; Path=" + path;
    }
    // A refused domain drops only this attribute, and the browser then limits the cookie to the
    // host that sent it.
    if (isValidDomain(c.domain)) out += "; Domain=" + c.domain;
    if (c.expires) out += "; Expires=" + formatHttpDate(*c.expires);
    // An unset maxAge writes nothing, whereas zero or a negative number writes Max-Age=0, which
    // deletes the cookie.
    if (c.maxAge) out += "; Max-Age=" + std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
    if (c.httpOnly) out += "; HttpOnly";
    if (c.secure) out += "; Secure";
    switch (c.sameSite) {
        case SameSite::kUnset:
            break;
        case SameSite::kLax:
            out += "; SameSite=Lax";
            break;
        case SameSite::kStrict:
            out += "; SameSite=Strict";
            break;
        case SameSite::kNone:
            out += "; SameSite=None";
            break;
    }
    // An attribute this parser does not know goes out as sent or not at all: bytes dropped
    // from it could make it one that browsers know ("Max-\x01Age=0" would become "Max-Age=0").
    for (const auto& attr : c.unparsed) {
        if (!attr.empty() && std::all_of(attr.begin(), attr.end(), isAttributeByte)) {
            out += "; " + attr;
        }
    }
    return out;
}

}  // namespace wgk::authclient
