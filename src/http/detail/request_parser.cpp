#include "http/detail/request_parser.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace wgk::http::detail {

namespace {

// A body announced by Content-Length is reserved up front only to this size: the limit that
// bounds it is the handler's, and a liar should not make the server allocate.
constexpr std::uint64_t kMaxReserveBytes = 1 << 20;

}  // namespace

void RequestParser::on_request_impl(bhttp::verb,
                                    beast::string_view methodText,
                                    beast::string_view targetText,
                                    int httpVersion,
                                    boost::system::error_code&) {
    method.assign(methodText);
    target.assign(targetText);
    version = httpVersion == 10 ? 10 : 11;
}

void RequestParser::on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) {
    ec = bhttp::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(bhttp::field,
                                  beast::string_view name,
                                  beast::string_view value,
                                  boost::system::error_code&) {
    headers.add(name, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      boost::system::error_code&) {
    if (contentLength && !sink)
        body.reserve(static_cast<std::size_t>(std::min(*contentLength, kMaxReserveBytes)));
}

std::size_t RequestParser::on_body_impl(beast::string_view data, boost::system::error_code&) {
    take(data);
    return data.size();
}

void RequestParser::take(beast::string_view data) {
    if (sink) {
        (*sink)(std::string_view(data.data(), data.size()));
    } else {
        body.append(data);
    }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t,
                                              beast::string_view data,
                                              boost::system::error_code&) {
    take(data);
    return data.size();
}

std::size_t Feed::put(RequestParser& parser,
                      asio::const_buffer bytes,
                      boost::system::error_code& ec) {
    const std::size_t used = parser.put(bytes, ec);
    // A parser that used nothing is treated as one asking for more, so that no reader spins.
    if (ec == bhttp::error::need_more || (!ec && used == 0)) {
        ec = {};
        next_ = bytes.size() - used + 1;
        if (parser.is_header_done()) next_ = std::max(next_, kBodyResumeBytes);
    } else {
        next_ = 1;
    }
    return used;
}

boost::system::error_code Feed::closed(RequestParser& parser) {
    if (!parser.got_some()) return bhttp::error::end_of_stream;
    boost::system::error_code ec;
    parser.put_eof(ec);
    return ec ? ec : bhttp::error::partial_message;
}

ParseOutcome parseRequestBytes(RequestParser& parser,
                               std::string_view bytes,
                               std::size_t pieceSize) {
    ParseOutcome out;
    pieceSize = std::max<std::size_t>(pieceSize, 1);
    // Like the socket loop: the parser is offered what has arrived and not been used yet, and
    // the next piece arrives when it can do nothing more with that.
    Feed feed;
    std::size_t arrived = 0;
    while (!parser.is_done()) {
        const std::size_t waiting = arrived - out.consumed;
        if (!feed.ready(waiting)) {
            if (arrived == bytes.size()) {
                out.error = Feed::closed(parser);
                return out;
            }
            arrived = std::min(bytes.size(), arrived + pieceSize);
            continue;
        }
        const auto n =
            feed.put(parser, asio::buffer(bytes.data() + out.consumed, waiting), out.error);
        out.consumed += n;
        if (out.error) return out;
    }
    return out;
}

}  // namespace wgk::http::detail
