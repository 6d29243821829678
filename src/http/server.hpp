#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"

namespace wgk::http {

struct ServerOptions {
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};  // whole request
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
    std::size_t maxHeaderBytes = (1 << 20) + 4096;
};

/// The single-threaded contexts a server spreads its connections over, one per thread. A handler
/// still queued in one when they stop can own objects of another (the server's state holds a
/// timer in each), so every context drops its handlers before any of them is destroyed.
class Contexts {
public:
    explicit Contexts(unsigned count);
    ~Contexts();
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;

    const std::vector<asio::io_context*>& all() const { return contexts_; }

private:
    struct Owned;
    std::vector<std::unique_ptr<Owned>> owned_;
    std::vector<asio::io_context*> contexts_;
};

/// The plain-HTTP/1.1 listener: one coroutine per connection. Each context given must be run by
/// exactly one thread; connections are spread over them and never change context. The first
/// one accepts.
class HttpServer {
public:
    HttpServer(std::vector<asio::io_context*> contexts,
               Handler handler,
               ServerOptions options = {});
    ~HttpServer();

    /// Binds every interface at `port` (text, not validated beforehand).
    base::Result<void> listen(std::string_view port);
    /// Binds one address (an IPv4 or IPv6 literal; empty: every interface) at `port`.
    base::Result<void> listen(std::string_view host, std::string_view port);
    /// Accepts until the listener fails (the error) or is closed (no error).
    asio::awaitable<base::Result<void>> serve();
    /// Stops accepting (serve() returns). Connections the kernel had already accepted are
    /// taken in and served rather than reset. Safe from any thread.
    void close();
    /// Stops accepting, closes idle kept connections, gives one that has sent nothing yet a
    /// second to send its request (answered, then closed) and lets requests in flight finish;
    /// after `grace` the rest are cut off. Returns how many had to be cut off.
    asio::awaitable<std::size_t> shutdown(std::chrono::milliseconds grace);
    std::size_t openConnections() const;
    /// The port the listener is bound to (useful after listening on "0").
    unsigned short localPort() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace wgk::http
