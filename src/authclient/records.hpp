#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authclient/cookie.hpp"
#include "base/error.hpp"
#include "json/decode.hpp"

// The records Veyra's replies are read into. Keys Veyra adds are ignored; missing keys leave
// a field empty, 0 or false.

namespace wgk::authclient {

/// An RFC 3339 date-time as Veyra sent it: the text and its parts, offset kept as received.
struct DateTime {
    std::string text;  // empty when Veyra sent none
    int year = 0;      // the fields below are local to the offset
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int nanosecond = 0;
    int fractionDigits = 0;  // digits after the "." as sent, 0 without a fraction
    int offsetMinutes = 0;   // east of UTC
    bool zulu = false;       // written "Z" rather than a numeric offset

    bool empty() const { return text.empty(); }
    /// Seconds since the Unix epoch (the fraction is in nanosecond).
    std::int64_t unixSeconds() const;
};

/// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". Error: "parsing time %q: ...".
base::Result<DateTime> parseDateTime(std::string_view text);

struct PublicUser {
    std::int64_t id = 0;
    std::string username;
    std::string email;
    std::string role;
    bool totpEnabled = false;
};

struct ManagedUser {
    std::int64_t id = 0;
    std::string username;
    std::string email;
    std::string role;
    DateTime createdAt;
};

struct TOTPEnableResult {
    std::string secret;
    std::string otpAuthUrl;
    bool enabled = false;
};

/// What Register and Login return: the account and the cookies Veyra's reply set.
struct SessionResult {
    PublicUser user;
    std::vector<Cookie> cookies;
};

/// Sent to Veyra: empty strings are left out; role is left out only when absent.
struct ManagedUserInput {
    std::string username;
    std::string email;
    std::string password;
    std::optional<std::string> role;
};

base::Result<void> decodeJson(json::Reader& r, DateTime& out);
base::Result<void> decodeJson(json::Reader& r, PublicUser& out);
base::Result<void> decodeJson(json::Reader& r, ManagedUser& out);
base::Result<void> decodeJson(json::Reader& r, TOTPEnableResult& out);

}  // namespace wgk::authclient
