#include "http/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace wgk::http {

namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the server drains of a body its handler left unread before it reuses the connection.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;

// The "Date" header text, formatted at most once a second per thread.
const std::string& httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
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

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::header_limit &&
           ec != bhttp::error::body_limit;
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

using Parser = bhttp::request_parser<bhttp::string_body>;

// State of one connection, shared by the request loop, the body reader and the peer watcher.
struct Connection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    const ServerOptions& options;

    Connection(tcp::socket socket, const ServerOptions& opts)
        : stream(std::move(socket)), options(opts) {}

    asio::awaitable<void> writeRaw(unsigned status, std::string_view reason, std::string_view body) {
        std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                          std::string(body);
        stream.expires_after(options.writeTimeout);
        co_await asio::async_write(stream, asio::buffer(msg), kTuple);
    }
};

// One request's body, read on demand.
struct BodyState {
    Parser* parser = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool expectContinue = false;
    bool continueSent = false;
    bool read = false;      // the whole body is in the parser
    bool failed = false;    // a read failed: the connection cannot be reused
    bool complete = false;  // nothing more of this request is on the wire
    asio::steady_timer* bodyDone = nullptr;
};

asio::awaitable<base::Result<std::string_view>> readBody(Connection& conn,
                                                         BodyState& st,
                                                         std::size_t limit) {
    auto& parser = *st.parser;
    if (st.read) {
        const auto& body = parser.get().body();
        if (body.size() > limit) {
            co_return base::Error(base::Errc::kTooLarge, "http: request body too large");
        }
        co_return std::string_view(body);
    }
    if (st.failed) co_return base::Error(base::Errc::kConnection, "http: request body unavailable");
    if (auto len = parser.content_length(); len && *len > limit) {
        // The rest stays unread; the connection closes after the reply.
        st.failed = true;
        co_return base::Error(base::Errc::kTooLarge, "http: request body too large");
    }
    if (st.expectContinue && !st.continueSent && !parser.is_done()) {
        st.continueSent = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        conn.stream.expires_after(conn.options.writeTimeout);
        auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(kContinue), kTuple);
        if (ec) {
            st.failed = true;
            co_return base::Error(base::Errc::kConnection, "http: write 100 Continue: " + ec.message());
        }
    }
    parser.body_limit(limit);
    conn.stream.expires_at(st.deadline);
    auto [ec, n] = co_await bhttp::async_read(conn.stream, conn.buffer, parser, kTuple);
    if (ec) {
        st.failed = true;
        if (ec == bhttp::error::body_limit) {
            co_return base::Error(base::Errc::kTooLarge, "http: request body too large");
        }
        co_return base::Error(base::Errc::kConnection, "http: read body: " + ec.message());
    }
    st.read = true;
    st.complete = true;
    if (st.bodyDone) st.bodyDone->cancel();
    co_return std::string_view(parser.get().body());
}

bool isCancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

// Runs beside the handler once the request is fully read: returns only when the peer has gone
// away (EOF or reset), which cancels the handler. It waits for readability and peeks rather
// than reading, so a pipelined request stays in the socket for the loop to parse.
asio::awaitable<void> watchPeer(Connection& conn, BodyState& st) {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer& wait = *st.bodyDone;
    // readBody wakes this wait once the body is in; the handler finishing cancels it.
    while (!st.complete) {
        wait.expires_at(asio::steady_timer::time_point::max());
        co_await wait.async_wait(kTuple);
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
    auto& socket = conn.stream.socket();
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (ec) co_return;
        char probe;
        const auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return;  // orderly close
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
        if (n > 0) break;  // the next request is already arriving
    }
    wait.expires_at(asio::steady_timer::time_point::max());
    co_await wait.async_wait(kTuple);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    asio::io_context& ioc;
    Handler handler;
    ServerOptions options;
    tcp::acceptor acceptor;

    Impl(asio::io_context& io, Handler h, ServerOptions o)
        : ioc(io), handler(std::move(h)), options(o), acceptor(io) {}

    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<Response> runHandler(Request& req);
};

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(handler), options)) {}

HttpServer::~HttpServer() = default;

base::Result<void> HttpServer::listen(std::string_view port) {
    std::uint16_t portNumber = 0;
    {
        unsigned long v = 0;
        const std::string p(port);
        char* end = nullptr;
        errno = 0;
        v = std::strtoul(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || errno != 0 || v > 65535 || p.front() == '-' ||
            p.front() == '+') {
            return base::makeError("listen tcp: address :" + p + ": unknown port");
        }
        portNumber = static_cast<std::uint16_t>(v);
    }
    auto& acceptor = impl_->acceptor;
    boost::system::error_code ec;
    // Dual-stack on every interface when IPv6 is available, plain IPv4 otherwise.
    for (const bool v6 : {true, false}) {
        ec.clear();
        acceptor.close(ec);
        const tcp::endpoint ep(v6 ? tcp::v6() : tcp::v4(), portNumber);
        acceptor.open(ep.protocol(), ec);
        if (ec) continue;
        if (v6) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(ep, ec);
        if (ec == asio::error::address_family_not_supported) continue;
        if (ec) break;
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return {};
    }
    return base::makeError("listen tcp :" + std::string(port) + ": " + ec.message());
}

asio::awaitable<base::Result<void>> HttpServer::serve() {
    auto self = impl_;
    for (;;) {
        auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->ioc), kTuple);
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return base::Result<void>{};
        if (ec) {
            // Running out of descriptors is temporary: back off briefly, as a listener should.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted) {
                asio::steady_timer t(self->ioc, std::chrono::milliseconds(5));
                co_await t.async_wait(kTuple);
                continue;
            }
            co_return base::makeError("accept tcp: " + ec.message());
        }
        const auto ex = socket.get_executor();
        asio::co_spawn(ex, self->session(std::move(socket)), asio::detached);
    }
}

void HttpServer::close() {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

asio::awaitable<Response> HttpServer::Impl::runHandler(Request& req) {
    std::string failure;
    try {
        co_return co_await handler(req);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    // A handler cancelled because its client left fails by design; that is no fault to log.
    if (!isCancelled(co_await asio::this_coro::cancellation_state)) {
        std::fprintf(stderr, "[http] %s %s: handler failed: %s\n", req.method().c_str(),
                     std::string(req.path()).c_str(), failure.c_str());
    }
    Response res = textResponse(500, "Internal Server Error");
    res.closeConnection = true;
    co_return res;
}

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
    auto self = shared_from_this();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remoteAddress;
    unsigned short remotePort = 0;
    if (auto ep = socket.remote_endpoint(ignored); !ignored) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
            addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        }
        remoteAddress = addr.to_string();
        remotePort = ep.port();
    }
    Connection conn(std::move(socket), options);
    asio::steady_timer bodyDone(conn.stream.get_executor());

    for (bool first = true;; first = false) {
        if (!first && conn.buffer.size() == 0) {
            conn.stream.expires_after(options.idleTimeout);
            auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(4096), kTuple);
            if (ec) break;
            conn.buffer.commit(n);
        }
        const auto start = std::chrono::steady_clock::now();
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
        parser.body_limit(boost::none);  // each handler sets its own limit
        conn.stream.expires_after(options.headerTimeout);
        auto [ec, n] = co_await bhttp::async_read_header(conn.stream, conn.buffer, parser, kTuple);
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await conn.writeRaw(431, "Request Header Fields Too Large",
                                       "431 Request Header Fields Too Large");
            } else if (isParseError(ec)) {
                co_await conn.writeRaw(400, "Bad Request", "400 Bad Request");
            }
            break;
        }

        const auto& msg = parser.get();
        Headers headers;
        for (const auto& f : msg) headers.add(f.name_string(), f.value());
        Request req(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
        req.setVersion(msg.version());
        req.setRemote(remoteAddress, remotePort);
        const bool head = req.method() == "HEAD";

        BodyState st;
        st.parser = &parser;
        st.deadline = start + options.readTimeout;
        st.expectContinue = msg.version() >= 11 && equalsIgnoreCase(req.header("Expect"), "100-continue");
        st.complete = parser.is_done();
        st.read = parser.is_done();
        st.bodyDone = &bodyDone;
        req.setBodyReader([&conn, &st](std::size_t limit) { return readBody(conn, st, limit); });

        auto outcome = co_await (runHandler(req) || watchPeer(conn, st));
        if (outcome.index() == 1) break;  // the client went away; nobody is left to answer
        Response res = std::move(std::get<0>(outcome));

        bool keepAlive = parser.keep_alive() && !res.closeConnection && !st.failed;
        if (keepAlive && !st.complete) {
            // An unread body must be consumed before the next request can be parsed. A client
            // still waiting for "100 Continue" never sends it, so that connection just closes.
            if (st.expectContinue && !st.continueSent) {
                keepAlive = false;
            } else {
                auto drained = co_await readBody(conn, st, kMaxDrainBytes);
                keepAlive = drained.has_value();
            }
        }

        bhttp::response<bhttp::string_body> out;
        out.version(msg.version() == 10 ? 10 : 11);
        out.result(res.status);
        for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
        if (!out.count(bhttp::field::date)) out.set(bhttp::field::date, httpDate());
        const std::size_t bodySize = res.body.size();
        if (bodyAllowed(res.status)) {
            if (!res.chunked) {
                out.content_length(bodySize);
            } else if (out.version() == 10) {
                keepAlive = false;  // the end of the body is the end of the connection
            } else if (!head) {
                out.chunked(true);
            }
            if (!head) out.body() = std::move(res.body);
        }
        out.keep_alive(keepAlive);

        conn.stream.expires_after(options.writeTimeout);
        boost::system::error_code wec;
        if (head) {
            bhttp::response_serializer<bhttp::string_body> sr(out);
            std::tie(wec, std::ignore) = co_await bhttp::async_write_header(conn.stream, sr, kTuple);
        } else {
            std::tie(wec, std::ignore) = co_await bhttp::async_write(conn.stream, out, kTuple);
        }
        if (wec || !keepAlive) break;
    }
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn.stream.close();
}

}  // namespace wgk::http
