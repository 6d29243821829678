#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "http/headers.hpp"

namespace wgk::http {

/// The connection side of a streamed body.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    /// Sends `piece` to the client at once (one chunk); false when that failed or timed out,
    /// after which the producer should return.
    virtual asio::awaitable<bool> write(std::string_view piece) = 0;
};

/// Produces a body after the reply's head went out, on the connection's executor and under the
/// request's cancellation (the client leaving, a forced stop). The connection closes after it.
using StreamBody = std::function<asio::awaitable<void>(BodyWriter&)>;

/// What a handler returns. The server adds "Content-Length" and "Date" when it writes it.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    /// When set, the connection is closed after this reply.
    bool closeConnection = false;
    /// Sent without "Content-Length": chunked to HTTP/1.1 clients, close-delimited to HTTP/1.0.
    bool chunked = false;
    /// When set, `body` is ignored and this writes the body piece by piece as it is produced:
    /// never compressed, never held back, not bound by the whole-request time limit.
    StreamBody stream;
};

/// A reply with a plain-text body, as a standard library HTTP server words its errors.
Response textResponse(unsigned status, std::string_view body);

/// Text safe inside HTML element content and quoted attribute values.
std::string htmlEscape(std::string_view s);

/// 301 to `location`, with the short HTML body that GET and HEAD replies carry.
Response redirectResponse(std::string_view method, std::string_view location);

}  // namespace wgk::http
