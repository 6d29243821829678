#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "base/asio.hpp"
#include "http/headers.hpp"

namespace wgk::http::detail {

/// Reads one request straight into the server's own records. Beast's field container refuses
/// (by throwing) any single value over 64 KiB, far below the header limit, so the request line,
/// the fields and the body are kept here instead. Framing (Content-Length, chunked, limits) stays
/// Beast's.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    std::string method;
    std::string target;
    unsigned version = 11;
    Headers headers;
    std::string body;
    /// When set, body pieces go here as they arrive instead of into `body`.
    const std::function<void(std::string_view)>* sink = nullptr;

private:
    void on_request_impl(bhttp::verb,
                         beast::string_view methodText,
                         beast::string_view targetText,
                         int httpVersion,
                         boost::system::error_code&) override;
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override;
    void on_field_impl(bhttp::field,
                       beast::string_view name,
                       beast::string_view value,
                       boost::system::error_code&) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                           boost::system::error_code&) override;
    std::size_t on_body_impl(beast::string_view data, boost::system::error_code&) override;
    void on_chunk_header_impl(std::uint64_t,
                              beast::string_view,
                              boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t,
                                   beast::string_view data,
                                   boost::system::error_code&) override;
    void on_finish_impl(boost::system::error_code&) override {}
    void take(beast::string_view data);
};

/// Offers the bytes that have arrived to a parser, as every reader of requests here does: once
/// the parser asks for more, it sees them again only with more.
/// Beast before 1.86 asserts (in builds with assertions) that an empty chunked body's last
/// chunk, parsed again after it asked for more, has grown to 5 bytes, though a peer may send it
/// a byte at a time. Once the header is read, what is left of a request that asks for more is
/// at least a last chunk "0\r\n\r\n", so a body is offered again only from 5 bytes on.
class Feed {
public:
    /// Whether the parser should be offered `available` bytes now.
    [[nodiscard]] bool ready(std::size_t available) const { return available >= next_; }
    /// Offers `bytes`; returns how many the parser used. A parser asking for more is not an
    /// error.
    std::size_t put(RequestParser& parser, asio::const_buffer bytes, boost::system::error_code& ec);
    /// What the peer closing the stream means: end_of_stream before the first byte, otherwise
    /// the error of a request cut short.
    static boost::system::error_code closed(RequestParser& parser);

private:
    static constexpr std::size_t kBodyResumeBytes = 5;
    std::size_t next_ = 1;
};

/// What feeding a whole byte string to a fresh parser gives: the error that stopped it (none
/// when a complete request was read) and how many bytes the request took.
struct ParseOutcome {
    boost::system::error_code error;
    std::size_t consumed = 0;
};

/// Parses `bytes` as the server reads a socket, a piece at a time (for tests and fuzzing).
ParseOutcome parseRequestBytes(RequestParser& parser,
                               std::string_view bytes,
                               std::size_t pieceSize);

}  // namespace wgk::http::detail
