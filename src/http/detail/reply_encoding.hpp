#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "base/asio.hpp"
#include "http/response.hpp"

namespace wgk::http::detail {

/// Whether a reply of `status` carries a body at all.
bool bodyAllowed(unsigned status);

/// A reply as it goes on the wire: the status line and fields with any small body behind them,
/// then a large body (sent from where it lies) and the chunked trailer.
struct Wire {
    std::string head;
    std::string_view body;
    std::string_view trailer;
};

/// The reply to an HTTP/1.`version % 10` request, a HEAD one when `head`. The framing fields
/// ("Content-Length", "Transfer-Encoding", "Connection") are the server's to write. A chunked
/// body cannot reach an HTTP/1.0 client other than by closing the connection, which clears
/// `keepAlive`. A streamed body is left out: only its head is encoded.
Wire encodeReply(unsigned version, const Response& res, bool head, bool& keepAlive);

/// A plain-text reply the server writes on its own (a refused header, a fault) before it closes
/// the connection.
std::string encodeClosingReply(unsigned status, std::string_view reason, std::string_view body);

inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

/// One piece of a streamed body framed for the wire: a chunk to HTTP/1.1 clients, the bytes
/// alone to HTTP/1.0 ones (whose body ends when the connection closes). Points into `piece`.
class StreamPiece {
public:
    StreamPiece(std::string_view piece, bool chunked);
    StreamPiece(const StreamPiece&) = delete;
    StreamPiece& operator=(const StreamPiece&) = delete;

    const std::array<asio::const_buffer, 3>& buffers() const { return buffers_; }

private:
    char size_[24];
    std::array<asio::const_buffer, 3> buffers_;
};

}  // namespace wgk::http::detail
