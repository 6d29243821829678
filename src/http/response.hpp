#pragma once

#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace wgk::http {

/// What a handler returns. The server adds "Content-Length" and "Date" when it writes it.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    /// When set, the connection is closed after this reply.
    bool closeConnection = false;
    /// Sent without "Content-Length": chunked to HTTP/1.1 clients, close-delimited to HTTP/1.0.
    bool chunked = false;
};

/// A reply with a plain-text body, as a standard library HTTP server words its errors.
Response textResponse(unsigned status, std::string_view body);

/// Text safe inside HTML element content and quoted attribute values.
std::string htmlEscape(std::string_view s);

/// 301 to `location`, with the short HTML body that GET and HEAD replies carry.
Response redirectResponse(std::string_view method, std::string_view location);

}  // namespace wgk::http
