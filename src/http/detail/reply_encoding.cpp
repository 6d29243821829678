/*
 * Turns a Response into the bytes of an HTTP/1.0 or HTTP/1.1 reply. encodeReply() first settles
 * how the client learns where the body ends (a length, chunks or the close of the connection),
 * then writes the head to match and places the body last. Small bodies are copied behind the head,
 * while large ones are only pointed to, so the Response must outlive the Wire. For a streamed
 * reply the head comes alone, and StreamPiece frames each piece that follows.
 */
#include "http/detail/reply_encoding.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

#include <boost/beast/http/status.hpp>

#include "base/text.hpp"

namespace wgk::http::detail {

namespace {

// Bodies up to this size are copied behind the header block and sent in one buffer.
constexpr std::size_t kInlineBodyBytes = 16 * 1024;

// The "Date" header text, formatted at most once a second per thread.
const std::string& httpDate() {
    // Kept per thread, so no lock is needed. The returned reference is to the calling thread's own
    // string, which a later call may rewrite.
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    // Compares for a difference, not for a later time, so a clock that is set back also renews the
    // text.
    if (now != cachedAt) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cachedAt = now;
    }
    return cached;
}

}  // namespace

// Under HTTP, 1xx, 204 and 304 replies end with their head, whatever body the Response holds.
bool bodyAllowed(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

Wire encodeReply(unsigned version, const Response& res, bool head, bool& keepAlive) {
    // When both stay unset, the head states no framing: the status allows no body, a HEAD reply
    // has a body of unknown length, or an HTTP/1.0 body ends with the connection.
    std::optional<std::size_t> length;
    bool chunked = false;
    const bool withBody = bodyAllowed(res.status);
    if (withBody) {
        if (!res.chunked && !res.stream) {
            length = res.body.size();
        } else if (version == 10) {
            // Has to be settled before the Connection field is written below, or the head would
            // promise to keep a connection whose close marks the end of the body.
            keepAlive = false;
        } else if (!head) {
            chunked = true;
        }
    }
    Wire wire;
    std::string& out = wire.head;
    out.reserve(512);
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += bhttp::obsolete_reason(bhttp::int_to_status(res.status));
    out += "\r\n";
    bool hasDate = false;
    // A framing field from the reply could contradict the one computed above and leave the client
    // unsure where the body ends. A Date of its own is kept and stops the server from adding
    // another.
    for (const auto& [name, value] : res.headers.fields()) {
        if (base::equalsIgnoringAsciiCase(name, "Content-Length") ||
            base::equalsIgnoringAsciiCase(name, "Transfer-Encoding") ||
            base::equalsIgnoringAsciiCase(name, "Connection")) {
            continue;
        }
        hasDate = hasDate || base::equalsIgnoringAsciiCase(name, "Date");
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (!hasDate) out.append("Date: ").append(httpDate()).append("\r\n");
    if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    // HTTP/1.1 connections stay open by default and HTTP/1.0 ones close, so only a departure from
    // the default is written.
    if (version == 11 && !keepAlive) out += "Connection: close\r\n";
    if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
    out += "\r\n";

    if (head || !withBody || res.stream) return wire;
    const std::string_view body = res.body;
    std::string_view trailer;
    if (chunked) {
        // The whole body goes out as one chunk: "hello" becomes "5\r\nhello\r\n0\r\n\r\n". An
        // empty body gets no size line, since a chunk of size 0 is already the last one.
        trailer = body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
        if (!body.empty()) {
            // Room for the 16 hex digits of a 64-bit size, the line end and the terminating null:
            // 19 bytes.
            char size[20];
            const auto n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
            out.append(size, static_cast<std::size_t>(n));
        }
    }
    if (body.size() <= kInlineBodyBytes) {
        out.append(body).append(trailer);
    } else {
        // Views only: the body still belongs to `res`, and the trailer is a string literal.
        wire.body = body;
        wire.trailer = trailer;
    }
    return wire;
}

// No Content-Length is written, so the client finds the end of the body only when the caller
// closes the connection.
std::string encodeClosingReply(unsigned status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// The first buffer points into size_, so the object must stay in place until the write is done.
// Unchunked, the outer two buffers are empty. An empty chunked piece would read "0\r\n\r\n", which
// ends the body, so callers must not pass one.
StreamPiece::StreamPiece(std::string_view piece, bool chunked) {
    std::size_t sizeLen = 0;
    if (chunked) {
        sizeLen =
            static_cast<std::size_t>(std::snprintf(size_, sizeof size_, "%zx\r\n", piece.size()));
    }
    buffers_ = {asio::buffer(size_, sizeLen),
                asio::buffer(piece),
                asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
}

}  // namespace wgk::http::detail
