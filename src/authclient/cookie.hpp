#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wgk::authclient {

enum class SameSite { kUnset, kLax, kStrict, kNone };

/// One cookie of a "Set-Cookie" header, with every attribute it carried.
struct Cookie {
    std::string name;
    std::string value;
    bool quoted = false;  // the value was sent in double quotes
    std::string path;
    std::string domain;  // without a leading "."
    /// When Expires could be read as a date; rawExpires keeps the text either way.
    std::optional<std::chrono::sys_seconds> expires;
    std::string rawExpires;
    /// Max-Age in seconds; 0 stands for every non-positive value ("delete now").
    std::optional<std::int64_t> maxAge;
    bool secure = false;
    bool httpOnly = false;
    SameSite sameSite = SameSite::kUnset;
    /// Attributes this parser does not know, as sent ("Partitioned", "Priority=High").
    std::vector<std::string> unparsed;
    /// The whole header value the cookie came from.
    std::string raw;
};

/// Parses one "Set-Cookie" header value. nullopt when its name or value is not valid; an
/// attribute that cannot be read is ignored, as browsers do.
std::optional<Cookie> parseSetCookie(std::string_view header);

/// The cookies of several "Set-Cookie" values, in order, skipping unreadable ones.
std::vector<Cookie> parseSetCookies(const std::vector<std::string_view>& headers);

/// The "Set-Cookie" value for a cookie: name, value and every attribute it carries. Bytes a
/// header must not hold are dropped. nullopt when the name is not a valid token.
std::optional<std::string> serializeCookie(const Cookie& cookie);

/// Anything that can add a header field, such as http::Headers.
template <class T>
concept HeaderSink = requires(T& sink, std::string_view text) {
    sink.add(text, text);
};

/// Adds one "Set-Cookie" header per cookie, in order, skipping those that cannot be serialised.
template <HeaderSink Sink>
void ForwardCookies(Sink& headers, const std::vector<Cookie>& cookies) {
    for (const auto& cookie : cookies) {
        if (auto text = serializeCookie(cookie)) headers.add("Set-Cookie", *text);
    }
}

}  // namespace wgk::authclient
