#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"

namespace wgk::http {

/// Takes the pieces of a body as they arrive.
using BodySink = std::function<void(std::string_view)>;

/// Reads the rest of the body up to `limit` bytes; Errc::kTooLarge past it. With a sink, the
/// pieces go there instead of being kept, and the body returned is empty.
using BodyReader =
    std::function<asio::awaitable<base::Result<std::string_view>>(std::size_t, const BodySink*)>;

/// One HTTP request as a handler sees it. The body is read only when a handler asks for it.
class Request {
public:
    Request() = default;
    Request(std::string method, std::string target, Headers headers);

    const std::string& method() const { return method_; }
    /// The request target as sent: path and query.
    const std::string& target() const { return target_; }
    /// The path part of the target, still escaped.
    std::string_view path() const { return std::string_view(target_).substr(pathPos_, pathLen_); }
    /// The query part without "?", still escaped ("" when absent).
    std::string_view rawQuery() const {
        return std::string_view(target_).substr(queryPos_, queryLen_);
    }
    /// The first value of a query parameter, unescaped ("" when absent).
    std::string queryValue(std::string_view name) const;
    /// Whether the query names the parameter at all (with or without a value).
    bool hasQuery(std::string_view name) const;

    const Headers& headers() const { return headers_; }
    std::string_view header(std::string_view name) const { return headers_.get(name); }

    /// The text a `{name}` wildcard of the matched route took ("" when there is none).
    std::string_view pathValue(std::string_view name) const;
    void setPathValues(std::vector<std::pair<std::string, std::string>> values) {
        pathValues_ = std::move(values);
    }

    /// The path pattern of the route the router chose ("/api/lists/{id}"), empty before routing
    /// or when none served the request. Points into the router, which outlives every request.
    std::string_view routePattern() const { return routePattern_; }
    /// Index of that route in the router's table; -1 when none.
    int routeIndex() const { return routeIndex_; }
    void setRoute(int index, std::string_view pattern) {
        routeIndex_ = index;
        routePattern_ = pattern;
    }

    /// Address of the peer that sent the request (the socket's, not a forwarded one).
    const std::string& remoteAddress() const { return remoteAddress_; }
    unsigned short remotePort() const { return remotePort_; }
    void setRemote(std::string address, unsigned short port) {
        remoteAddress_ = std::move(address);
        remotePort_ = port;
    }

    /// 11 for HTTP/1.1, 10 for HTTP/1.0.
    unsigned version() const { return version_; }
    void setVersion(unsigned v) { version_ = v; }

    /// The whole body, read through a limit of `limit` bytes. A second call returns the same body.
    asio::awaitable<base::Result<std::string_view>> readBody(std::size_t limit);
    /// The body through the same limit, handed to `sink` a piece at a time as it arrives and
    /// not kept, for a body too large to hold beside what is made of it. Only for a body not
    /// read yet; the sink need not outlive the call.
    asio::awaitable<base::Result<void>> readBodyInPieces(std::size_t limit, const BodySink& sink);
    void setBodyReader(BodyReader reader) { bodyReader_ = std::move(reader); }
    /// For tests and internal callers: a body that is already complete.
    void setBody(std::string body);

    /// A value a guard leaves for the handlers behind it, under a key of the guard's module;
    /// a later value replaces an earlier one.
    void setAttribute(std::string_view key, std::any value);
    /// The value set under `key`, or nullptr.
    const std::any* attribute(std::string_view key) const;

private:
    std::string method_;
    std::string target_;
    // Offsets into target_, not views: a moved request keeps its text in another buffer.
    std::size_t pathPos_ = 0, pathLen_ = 0;
    std::size_t queryPos_ = 0, queryLen_ = 0;
    Headers headers_;
    std::vector<std::pair<std::string, std::string>> pathValues_;
    std::string_view routePattern_;
    int routeIndex_ = -1;
    std::string remoteAddress_;
    unsigned short remotePort_ = 0;
    unsigned version_ = 11;
    BodyReader bodyReader_;
    std::string fixedBody_;
    bool hasFixedBody_ = false;
    std::vector<std::pair<std::string, std::any>> attributes_;
};

/// Decodes %XX escapes (and "+" as space when `plusIsSpace`); bad escapes stay as they are.
std::string unescape(std::string_view s, bool plusIsSpace);

}  // namespace wgk::http
