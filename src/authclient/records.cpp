/*
 * Turns the service's JSON replies into typed records and date-time text into checked parts.
 * parseDateTime walks the text with one shared position that fixedDigits and expect advance, then
 * checks ranges and fills the result. The decodeJson overloads bind JSON keys to fields, and the
 * DateTime one passes its string to parseDateTime. Failures come back as error values, not
 * exceptions.
 */
#include "authclient/records.hpp"

#include <chrono>

#include "json/quote.hpp"

namespace wgk::authclient {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly n digits at s[pos].
std::optional<int> fixedDigits(std::string_view s, std::size_t& pos, std::size_t n) {
    // The position moves only after all n digits were read, so a failed call leaves it where it
    // was.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!isDigit(s[pos + i])) return std::nullopt;
        v = v * 10 + (s[pos + i] - '0');
    }
    pos += n;
    return v;
}

// Consumes one character if it is a or, when given, b. The default b of '\0' means there is no
// second choice, so a NUL in the text does not match by accident.
bool expect(std::string_view s, std::size_t& pos, char a, char b = '\0') {
    if (pos >= s.size() || (s[pos] != a && (b == '\0' || s[pos] != b))) return false;
    ++pos;
    return true;
}

base::Error timeError(std::string_view text, std::string_view why) {
    return base::Error(base::Errc::kInvalid,
                       "parsing time " + json::quote(text) + ": " + std::string(why));
}

}  // namespace

// Needs a valid date, as parseDateTime guarantees; an empty DateTime has month and day 0, so test
// empty() first.
std::int64_t DateTime::unixSeconds() const {
    using namespace std::chrono;
    const sys_days days{year_month_day{std::chrono::year{year},
                                       std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}}};
    // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 has
    // offsetMinutes 120, which takes off 7200 seconds and gives 10:00.
    return days.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second -
           offsetMinutes * 60;
}

// Checks the form from left to right, then the ranges, so a text with both kinds of fault gets the
// error about its form.
base::Result<DateTime> parseDateTime(std::string_view text) {
    DateTime t;
    std::size_t p = 0;
    auto year = fixedDigits(text, p, 4);
    if (!year || !expect(text, p, '-')) return timeError(text, "bad date");
    auto month = fixedDigits(text, p, 2);
    if (!month || !expect(text, p, '-')) return timeError(text, "bad date");
    auto day = fixedDigits(text, p, 2);
    if (!day || !expect(text, p, 'T', 't')) return timeError(text, "bad date");
    auto hour = fixedDigits(text, p, 2);
    if (!hour || !expect(text, p, ':')) return timeError(text, "bad time");
    auto minute = fixedDigits(text, p, 2);
    if (!minute || !expect(text, p, ':')) return timeError(text, "bad time");
    auto second = fixedDigits(text, p, 2);
    if (!second) return timeError(text, "bad time");
    if (p < text.size() && text[p] == '.') {
        ++p;
        const std::size_t start = p;
        while (p < text.size() && isDigit(text[p])) {
            // Digits past nanoseconds are kept in the text only.
            if (p - start < 9) t.nanosecond = t.nanosecond * 10 + (text[p] - '0');
            ++p;
        }
        // Counts each digit sent, including those beyond the ninth that nanosecond leaves out.
        t.fractionDigits = static_cast<int>(p - start);
        if (t.fractionDigits == 0) return timeError(text, "empty fraction");
        // Scales a short fraction to nanoseconds: ".5" reads as 5 with one digit and is multiplied
        // by ten eight times, giving 500000000. With nine or more digits the loop does not run.
        for (int i = t.fractionDigits; i < 9; ++i) t.nanosecond *= 10;
    }
    if (p < text.size() && (text[p] == 'Z' || text[p] == 'z')) {
        t.zulu = true;
        ++p;
    } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        // The sign applies to hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
        const int sign = text[p] == '-' ? -1 : 1;
        ++p;
        auto offHours = fixedDigits(text, p, 2);
        if (!offHours || !expect(text, p, ':')) return timeError(text, "bad offset");
        auto offMinutes = fixedDigits(text, p, 2);
        if (!offMinutes || *offHours > 23 || *offMinutes > 59) {
            return timeError(text, "offset out of range");
        }
        t.offsetMinutes = sign * (*offHours * 60 + *offMinutes);
    } else {
        // A time without an offset is refused, because it would not name a definite instant.
        return timeError(text, "missing offset");
    }
    if (p != text.size()) return timeError(text, "extra text");
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Checks month and day against the calendar, leap years included: 2024-02-29 passes and
    // 2023-02-29 does not.
    if (!date.ok()) return timeError(text, "day out of range");
    // Second 60 is refused, so a leap second does not parse.
    if (*hour > 23 || *minute > 59 || *second > 59) return timeError(text, "time out of range");
    // Set only once all checks have passed, so a parsed value is never empty().
    t.text = std::string(text);
    t.year = *year;
    t.month = *month;
    t.day = *day;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    return t;
}

base::Result<void> decodeJson(json::Reader& r, DateTime& out) {
    // null counts as "no time": it is consumed, so the reader can go on, and out keeps what it
    // held.
    if (r.isNull()) {
        r.skip();
        return {};
    }
    auto text = r.readString();
    if (!text) return text.error();
    auto parsed = parseDateTime(*text);
    if (!parsed) return parsed.error();
    // out is assigned only after a successful parse, so an error leaves its earlier value in
    // place.
    out = std::move(*parsed);
    return {};
}

base::Result<void> decodeJson(json::Reader& r, PublicUser& out) {
    return json::decodeObject(r,
                              {{"id", out.id},
                               {"username", out.username},
                               {"email", out.email},
                               {"role", out.role},
                               {"totp_enabled", out.totpEnabled}});
}

// createdAt is a DateTime, the one field here whose type has its own overload in this file, with
// its rules for null and malformed text.
base::Result<void> decodeJson(json::Reader& r, ManagedUser& out) {
    return json::decodeObject(r,
                              {{"id", out.id},
                               {"username", out.username},
                               {"email", out.email},
                               {"role", out.role},
                               {"created_at", out.createdAt}});
}

base::Result<void> decodeJson(json::Reader& r, TOTPEnableResult& out) {
    return json::decodeObject(
        r, {{"secret", out.secret}, {"otpauth_url", out.otpAuthUrl}, {"enabled", out.enabled}});
}

}  // namespace wgk::authclient
