#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "base/cancellation.hpp"
#include "base/exception.hpp"
#include "base/text.hpp"
#include "http/detail/reply_encoding.hpp"
#include "http/detail/request_parser.hpp"
#include "http/detail/time_limits.hpp"

namespace wgk::http {

namespace {

using tcp = asio::ip::tcp;
using detail::Clock;
using detail::coarseNow;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the server reads and drops of a body its handler left unread before it reuses the
// connection.
constexpr std::size_t kMaxSkippedBodyBytes = 256 * 1024;

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::header_limit &&
           ec != bhttp::error::body_limit;
}

using Parser = detail::RequestParser;

// What the server reads ahead of the next request while a handler runs.
constexpr std::size_t kReadAheadBytes = 4096;

// How long a connection that has sent nothing yet may still take to send its request once the
// server stops: its client may have connected just before the listener closed and is owed a reply.
constexpr auto kFirstRequestGrace = std::chrono::seconds(1);

// Where a connection is between its accept and its close. Only the connection's own coroutine
// moves it on (Connection::moveTo); a stop, the read-ahead's completion and the time-limit
// sweep only read it.
enum class Phase {
    kAccepted,         // its session has not begun
    kAwaitingRequest,  // waiting for the next request or reading its header
    kHandling,         // the header is read; the handler runs and reads the body on demand
    kSkippingBody,     // the handler left some of the body unread; it is read and dropped
    kWritingReply,     // the reply, or the last chunk after a stream, goes out
    kStreaming,        // a stream producer writes the body piece by piece
    kClosed,           // the session is over
};

// Only asserts call it.
[[maybe_unused]] constexpr bool isAllowedMove(Phase from, Phase to) {
    // A read or write that fails, a fault or a stop may end the session in any phase.
    if (to == Phase::kClosed) return from != Phase::kClosed;
    switch (from) {
        case Phase::kAccepted:
            return to == Phase::kAwaitingRequest;
        case Phase::kAwaitingRequest:  // the header read, or refused with 400 or 431
            return to == Phase::kHandling || to == Phase::kWritingReply;
        case Phase::kHandling:
            return to == Phase::kSkippingBody || to == Phase::kWritingReply;
        case Phase::kSkippingBody:
            return to == Phase::kWritingReply;
        case Phase::kWritingReply:  // the next request on a kept connection, or a stream
            return to == Phase::kAwaitingRequest || to == Phase::kStreaming;
        case Phase::kStreaming:
            return to == Phase::kWritingReply;
        case Phase::kClosed:
            return false;
    }
    return false;
}

// A drain lets replies under way and a request about to arrive finish; a forced stop, after the
// grace, ends everything.
enum class StopMode { kDrain, kForce };

// State of one connection, shared by the request loop, the body reader, the read-ahead, a stop
// and the time-limit sweep, all on the connection's thread.
struct Connection : std::enable_shared_from_this<Connection> {
    tcp::socket socket;
    beast::flat_buffer buffer;
    const ServerOptions& options;
    detail::TimeLimit limit;
    detail::TimeLimitSweep& sweep;
    // Cancels the running handler when its client goes away. It reaches whatever the session
    // awaits, so it fires only while the handler or its stream runs.
    asio::cancellation_signal cancelHandler;
    // Woken when the read-ahead ends.
    asio::steady_timer wake;

    // While a handler or stream runs, one read stays pending for the next request: EOF or a
    // reset there means nobody is left to answer. After the reply it serves as the read of the
    // next request. It runs beside the phases rather than being one of them.
    enum class Ahead { kIdle, kPending, kDone };
    Ahead ahead = Ahead::kIdle;
    boost::system::error_code aheadError;
    std::size_t aheadBytes = 0;
    // Counts the requests read, so that a read-ahead armed for one never starts in another.
    std::uint64_t requests = 0;
    // Set by a stop in any phase: no request is read after the one under way.
    bool stopping = false;
    // Set by a stop that came before the first request's header was read: that header's
    // limit, if it is sooner than the header limit.
    Clock::time_point firstRequestBy = detail::kNoDeadline;
    std::string remoteAddress;
    unsigned short remotePort = 0;

    Connection(tcp::socket s, const ServerOptions& opts, detail::TimeLimitSweep& sw)
        : socket(std::move(s)),
          options(opts),
          limit(socket),
          sweep(sw),
          wake(socket.get_executor()) {}

    void moveTo(Phase next) {
        assert(isAllowedMove(phase_, next));
        phase_ = next;
    }
    bool isHandlerRunning() const {
        return phase_ == Phase::kHandling || phase_ == Phase::kStreaming;
    }
    // A request's header was read and nothing has been written for it yet.
    bool owesReply() const { return phase_ == Phase::kHandling || phase_ == Phase::kSkippingBody; }
    // Waiting for a request of which nothing has arrived yet.
    bool isIdle() const { return phase_ == Phase::kAwaitingRequest && buffer.size() == 0; }
    bool peerGone() const { return ahead == Ahead::kDone && aheadError; }

    // Sends what the socket takes at once without suspending (a small reply to a client that
    // reads goes out in that one call), and the rest under the write time limit.
    template <class Buffers>
    asio::awaitable<boost::system::error_code> send(const Buffers& buffers) {
        beast::buffers_suffix<Buffers> rest(buffers);
        boost::system::error_code ec;
        // On a socket left blocking this would wait on the event loop.
        if (socket.non_blocking()) {
            const std::size_t n = socket.write_some(buffers, ec);
            if (ec && ec != asio::error::would_block) co_return ec;
            rest.consume(n);
            if (beast::buffer_bytes(rest) == 0) co_return ec;
        }
        const auto guard = limit.within(options.writeTimeout);
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, rest, kTuple);
        co_return ec;
    }

    asio::awaitable<void> writeRaw(unsigned status,
                                   std::string_view reason,
                                   std::string_view body) {
        const std::string msg = detail::encodeClosingReply(status, reason, body);
        co_await send(asio::buffer(msg));
    }

    // Starts the read-ahead unless one is under way or the next request is already buffered.
    void startReadAhead() {
        if (ahead != Ahead::kIdle || buffer.size() != 0) return;
        ahead = Ahead::kPending;
        // Runs on the connection's thread; holding the connection keeps the buffer alive.
        socket.async_read_some(
            buffer.prepare(kReadAheadBytes),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                self->ahead = Ahead::kDone;
                self->aheadError = ec;
                self->aheadBytes = n;
                if (ec && ec != asio::error::operation_aborted && self->isHandlerRunning()) {
                    self->cancelHandler.emit(asio::cancellation_type::terminal);
                }
                self->wake.cancel();
            });
    }

    // Starts the read-ahead once the handler has suspended: one that answers at once is done
    // before it runs, and the read that follows the reply costs nothing extra. A reply written
    // without suspending can leave this pending into the next request, whose body may still be
    // unread: it then starts nothing.
    void armReadAhead() {
        asio::post(socket.get_executor(), [self = shared_from_this(), request = requests] {
            if (self->isHandlerRunning() && self->requests == request) self->startReadAhead();
        });
    }

    // Runs on the connection's thread. Every stop closes the connection after the reply under
    // way. A drain ends a stream, which has no end of its own, and closes a kept connection
    // waiting for its next request; one that has not sent its first request yet gets
    // kFirstRequestGrace (within its header limit) to send it, and it is answered. A forced
    // stop ends everything now.
    void stop(StopMode mode) {
        const bool force = mode == StopMode::kForce;
        stopping = true;
        if (phase_ == Phase::kStreaming || (force && phase_ == Phase::kHandling)) {
            cancelHandler.emit(asio::cancellation_type::terminal);
        }
        const bool beforeFirstRequest =
            requests == 0 && (phase_ == Phase::kAccepted || phase_ == Phase::kAwaitingRequest);
        if (!force && beforeFirstRequest) {
            firstRequestBy = std::min(firstRequestBy, coarseNow() + kFirstRequestGrace);
            if (isIdle()) limit.tighten(firstRequestBy);
            return;
        }
        if (force || isIdle()) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    }

    // Waits up to the idle limit for the next request's first bytes: the read-ahead's when one
    // was started, a read of its own otherwise. False when the read failed, timed out or the
    // peer closed.
    asio::awaitable<bool> awaitNextRequest() {
        const auto guard = limit.within(options.idleTimeout);
        if (ahead == Ahead::kIdle) {
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
            if (ec) co_return false;
            buffer.commit(n);
            co_return true;
        }
        if (ahead == Ahead::kPending) {
            // A sweep that finds the limit passed cancels the read, which wakes this wait.
            wake.expires_at(Clock::time_point::max());
            co_await wake.async_wait(kTuple);
            if (ahead == Ahead::kPending) co_return false;
        }
        ahead = Ahead::kIdle;
        if (aheadError) co_return false;
        buffer.commit(aheadBytes);
        co_return true;
    }

private:
    Phase phase_ = Phase::kAccepted;
};

enum class Until { kHeader, kMessage };

// Reads, until `deadline`, until the parser holds a whole header or a whole request, as Beast's
// reads do, without their layers of composed operations around every request.
asio::awaitable<boost::system::error_code> readUntil(Connection& conn,
                                                     Parser& parser,
                                                     Until until,
                                                     Clock::time_point deadline) {
    const auto guard = conn.limit.until(deadline);
    detail::Feed feed;
    boost::system::error_code ec;
    for (;;) {
        if (feed.ready(conn.buffer.size())) {
            conn.buffer.consume(feed.put(parser, conn.buffer.data(), ec));
            if (ec || (until == Until::kHeader ? parser.is_header_done() : parser.is_done())) {
                co_return ec;
            }
            continue;
        }
        std::size_t n = 0;
        std::tie(ec, n) = co_await conn.socket.async_read_some(
            conn.buffer.prepare(beast::read_size(conn.buffer, 65536)), kTuple);
        conn.buffer.commit(n);
        if (ec == asio::error::eof) co_return detail::Feed::closed(parser);
        if (ec) co_return ec;
    }
}

// One request's body, read on demand.
struct BodyState {
    Parser* parser = nullptr;
    Clock::time_point deadline;
    bool expectContinue = false;
    bool continueSent = false;
    bool read = false;      // the whole body is in the parser
    bool failed = false;    // a read failed: the connection cannot be reused
    bool complete = false;  // nothing more of this request is on the wire
};

// One request from its first byte to its reply, kept in the request loop's frame, where the
// body reader finds it.
struct Exchange {
    explicit Exchange(const ServerOptions& options) : start(coarseNow()) {
        parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
        parser.body_limit(boost::none);  // each handler sets its own limit
        body.parser = &parser;
        body.deadline = start + options.readTimeout;
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const Clock::time_point start;
    Parser parser;
    BodyState body;
};

asio::awaitable<base::Result<std::string_view>> readBody(Connection& conn,
                                                         BodyState& st,
                                                         std::size_t limit,
                                                         const BodySink* sink) {
    auto& parser = *st.parser;
    if (st.read) {
        const auto& body = parser.body;
        if (body.size() > limit) {
            co_return base::Error(base::Errc::kTooLarge, "http: request body too large");
        }
        if (sink) {
            (*sink)(body);
            co_return std::string_view();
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
        if (const auto ec = co_await conn.send(asio::buffer(detail::kContinueReply))) {
            st.failed = true;
            co_return base::Error(base::Errc::kConnection,
                                  "http: write 100 Continue: " + ec.message());
        }
    }
    parser.body_limit(limit);
    parser.sink = sink;
    parser.eager(true);
    auto ec = co_await readUntil(conn, parser, Until::kMessage, st.deadline);
    parser.sink = nullptr;
    if (ec == asio::error::operation_aborted && conn.limit.passed()) ec = beast::error::timeout;
    if (ec) {
        st.failed = true;
        if (ec == bhttp::error::body_limit) {
            co_return base::Error(base::Errc::kTooLarge, "http: request body too large");
        }
        co_return base::Error(base::Errc::kConnection, "http: read body: " + ec.message());
    }
    st.read = true;
    st.complete = true;
    conn.armReadAhead();
    co_return std::string_view(parser.body);
}

// The request whose header `ex` holds, its body read on demand.
Request openRequest(Connection& conn, Exchange& ex) {
    ++conn.requests;
    Parser& parser = ex.parser;
    Request req(std::move(parser.method), std::move(parser.target), std::move(parser.headers));
    req.setVersion(parser.version);
    req.setRemote(conn.remoteAddress, conn.remotePort);
    BodyState& st = ex.body;
    st.expectContinue =
        parser.version >= 11 && base::equalsIgnoringAsciiCase(req.header("Expect"), "100-continue");
    st.complete = parser.is_done();
    st.read = parser.is_done();
    req.setBodyReader([&conn, &st](std::size_t limit, const BodySink* sink) {
        return readBody(conn, st, limit, sink);
    });
    if (st.complete) conn.armReadAhead();
    return req;
}

// Answers a request whose header could not be read, when there is one to answer; the
// connection closes after it.
asio::awaitable<void> refuseHeader(Connection& conn, const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
        conn.moveTo(Phase::kWritingReply);
        co_await conn.writeRaw(
            431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (isParseError(ec)) {
        conn.moveTo(Phase::kWritingReply);
        co_await conn.writeRaw(400, "Bad Request", "400 Bad Request");
    }
}

// Reads and drops what the handler left of the body, so that the next request can be parsed;
// false when the connection is to close instead. A client still waiting for "100 Continue"
// never sends the body, so that connection just closes.
asio::awaitable<bool> skipUnreadBody(Connection& conn, BodyState& st) {
    if (st.expectContinue && !st.continueSent) co_return false;
    conn.moveTo(Phase::kSkippingBody);
    const auto skipped = co_await readBody(conn, st, kMaxSkippedBodyBytes, nullptr);
    co_return skipped.has_value() && !conn.stopping;
}

// Each piece goes out as it is written, under the write time limit.
class StreamWriter final : public BodyWriter {
public:
    StreamWriter(Connection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}

    asio::awaitable<bool> write(std::string_view piece) override {
        if (piece.empty()) co_return true;
        const detail::StreamPiece framed(piece, chunked_);
        co_return !co_await conn_.send(framed.buffers());
    }

private:
    Connection& conn_;
    bool chunked_;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    std::vector<asio::io_context*> contexts;
    // One per context, in the same order; each is used only on its context's thread.
    std::vector<std::shared_ptr<detail::TimeLimitSweep>> sweeps;
    std::size_t nextContext = 0;
    Handler handler;
    ServerOptions options;
    tcp::acceptor acceptor;

    // Every open connection, so that a stop can reach them; the lock is held only to change or
    // copy the set.
    std::mutex connectionsMutex;
    std::unordered_set<std::shared_ptr<Connection>> connections;
    // The stop the connections were given, for those accepted after it; set with `stopping`.
    bool stopping = false;
    StopMode stopMode = StopMode::kDrain;

    Impl(std::vector<asio::io_context*> ctxs, Handler h, ServerOptions o)
        : contexts(std::move(ctxs)),
          handler(std::move(h)),
          options(o),
          acceptor(*contexts.front()) {
        for (asio::io_context* c : contexts) {
            sweeps.push_back(std::make_shared<detail::TimeLimitSweep>(*c));
        }
    }

    // Serves a connection the acceptor took, on the context it was accepted for.
    void adopt(tcp::socket socket, detail::TimeLimitSweep& sweep);
    // The next context in turn, with its sweep.
    std::pair<asio::io_context*, detail::TimeLimitSweep*> nextTurn() {
        const std::size_t i = nextContext;
        nextContext = (nextContext + 1) % contexts.size();
        return {contexts[i], sweeps[i].get()};
    }
    // On the acceptor's thread: takes in the connections the kernel has already accepted, which
    // closing the socket would reset, then closes it.
    void closeListener();
    asio::awaitable<void> session(std::shared_ptr<Connection> conn);
    asio::awaitable<void> serveRequests(Connection& conn);
    // The reply to a request whose handler threw `failure`.
    asio::awaitable<Response> handlerFailed(Request& req, std::string failure);
    // Writes the reply and, after its head, a streamed body; false when the connection closes
    // after it.
    asio::awaitable<bool> writeReply(Connection& conn,
                                     const Request& req,
                                     const Response& res,
                                     bool keepAlive);
    // Runs a streamed body after its head went out; the connection closes after it.
    asio::awaitable<void> writeStream(Connection& conn,
                                      const Request& req,
                                      const StreamBody& produce,
                                      bool chunked);

    std::size_t openConnections() {
        std::lock_guard lock(connectionsMutex);
        return connections.size();
    }
    // Polls: a stop happens once, and the connections' own threads need no signal to wake us.
    asio::awaitable<void> waitForConnections(std::chrono::milliseconds timeout) {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (openConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
            poll.expires_after(std::chrono::milliseconds(20));
            co_await poll.async_wait(kTuple);
        }
    }
    void stopConnections(StopMode mode) {
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(connectionsMutex);
            stopping = true;
            stopMode = mode;
            open.assign(connections.begin(), connections.end());
        }
        for (auto& conn : open) {
            asio::post(conn->socket.get_executor(), [conn, mode] { conn->stop(mode); });
        }
    }
};

struct Contexts::Owned : asio::io_context {
    Owned() : asio::io_context(1) {}
    using asio::execution_context::shutdown;
};

Contexts::Contexts(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        contexts_.push_back(owned_.emplace_back(std::make_unique<Owned>()).get());
    }
}

Contexts::~Contexts() {
    // Shutting down twice is harmless: each context's destructor does it again.
    for (auto& context : owned_) context->shutdown();
}

HttpServer::HttpServer(std::vector<asio::io_context*> contexts,
                       Handler handler,
                       ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(contexts), std::move(handler), options)) {}

HttpServer::~HttpServer() = default;

base::Result<void> HttpServer::listen(std::string_view port) {
    return listen("", port);
}

base::Result<void> HttpServer::listen(std::string_view host, std::string_view port) {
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
    if (!host.empty()) {
        const auto address = asio::ip::make_address(std::string(host), ec);
        if (ec) {
            return base::makeError("listen tcp " + std::string(host) + ":" + std::string(port) +
                                   ": invalid address");
        }
        const tcp::endpoint ep(address, portNumber);
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return {};
        return base::makeError("listen tcp " + std::string(host) + ":" + std::string(port) + ": " +
                               ec.message());
    }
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
        // Connections are dealt out in turn; each stays on its context's single thread, so
        // its coroutine, timers and read-ahead never run concurrently.
        const auto [context, sweep] = self->nextTurn();
        auto [ec, socket] = co_await self->acceptor.async_accept(*context, kTuple);
        // A connection accepted just before the close is served like those taken in by it.
        if (!ec) {
            self->adopt(std::move(socket), *sweep);
            continue;
        }
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open())
            co_return base::Result<void>{};
        // Running out of descriptors is temporary: back off briefly, as a listener should.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
            asio::steady_timer t(self->acceptor.get_executor(), std::chrono::milliseconds(5));
            co_await t.async_wait(kTuple);
            continue;
        }
        co_return base::makeError("accept tcp: " + ec.message());
    }
}

void HttpServer::Impl::adopt(tcp::socket socket, detail::TimeLimitSweep& sweep) {
    const auto ex = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket), options, sweep);
    {
        std::lock_guard lock(connectionsMutex);
        connections.insert(conn);
        // Accepted after the stop reached the others: it gets the same one, before its session
        // can read anything. Nothing else holds the connection yet, so any thread may stop it.
        if (stopping) conn->stop(stopMode);
    }
    auto slot = conn->cancelHandler.slot();
    auto self = shared_from_this();
    asio::co_spawn(ex,
                   session(conn),
                   asio::bind_cancellation_slot(slot, [self, conn](const std::exception_ptr&) {
                       // session() lets nothing escape. The coroutine's teardown still
                       // reaches the signal after this call; the connection goes once that
                       // is over.
                       {
                           std::lock_guard lock(self->connectionsMutex);
                           self->connections.erase(conn);
                       }
                       asio::post(conn->socket.get_executor(), [conn] {});
                   }));
}

void HttpServer::Impl::closeListener() {
    if (!acceptor.is_open()) return;
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
        const auto [context, sweep] = nextTurn();
        tcp::socket socket(*context);
        acceptor.accept(socket, ec);
        if (ec == asio::error::connection_aborted) {
            ec.clear();  // the client gave up before it was taken; the next may not have
        } else if (!ec) {
            adopt(std::move(socket), *sweep);
        }
    }
    acceptor.close(ec);
}

void HttpServer::close() {
    asio::dispatch(impl_->acceptor.get_executor(), [self = impl_] { self->closeListener(); });
}

asio::awaitable<std::size_t> HttpServer::shutdown(std::chrono::milliseconds grace) {
    auto self = impl_;
    // In this order, what the close still takes in is stopped before it reads its request.
    self->stopConnections(StopMode::kDrain);
    close();
    co_await self->waitForConnections(grace);
    const std::size_t cutOff = self->openConnections();
    if (cutOff > 0) {
        self->stopConnections(StopMode::kForce);
        // Cancelled handlers unwind at their next wait; give them a moment to do so.
        co_await self->waitForConnections(std::chrono::seconds(2));
    }
    co_return cutOff;
}

std::size_t HttpServer::openConnections() const {
    return impl_->openConnections();
}

unsigned short HttpServer::localPort() const {
    boost::system::error_code ec;
    const auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

asio::awaitable<Response> HttpServer::Impl::handlerFailed(Request& req, std::string failure) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // A handler cancelled because its client left fails by design; that is no fault to log.
    if (!base::isCancelled(co_await asio::this_coro::cancellation_state)) {
        std::fprintf(stderr,
                     "[http] %s %s: handler failed: %s\n",
                     req.method().c_str(),
                     std::string(req.path()).c_str(),
                     failure.c_str());
    }
    Response res = textResponse(500, "Internal Server Error");
    res.closeConnection = true;
    co_return res;
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Connection> connPtr) {
    auto self = shared_from_this();
    Connection& conn = *connPtr;
    auto& socket = conn.socket;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Writes are tried at once and go asynchronous only when the socket is full.
    socket.non_blocking(true, ignored);
    if (auto ep = socket.remote_endpoint(ignored); !ignored) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
            addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        }
        conn.remoteAddress = addr.to_string();
        conn.remotePort = ep.port();
    }

    conn.sweep.add(conn.limit);
    // The barrier: a fault in one connection ends that connection, never the process.
    std::string fault;
    try {
        co_await serveRequests(conn);
    } catch (...) {
        fault = base::exceptionMessage();
    }
    if (!fault.empty()) {
        std::fprintf(stderr,
                     "[http] connection from %s closed after a fault: %s\n",
                     conn.remoteAddress.c_str(),
                     fault.c_str());
        if (conn.owesReply()) {
            conn.moveTo(Phase::kWritingReply);
            try {
                co_await conn.writeRaw(500, "Internal Server Error", "500 Internal Server Error");
            } catch (...) {
                // The connection closes below either way.
            }
        }
    }
    conn.sweep.remove(conn.limit);
    conn.moveTo(Phase::kClosed);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

asio::awaitable<void> HttpServer::Impl::serveRequests(Connection& conn) {
    for (bool first = true;; first = false) {
        // A stop before the first request still lets that one through (Connection::stop).
        if (conn.stopping && !first) co_return;
        conn.moveTo(Phase::kAwaitingRequest);
        // A first request's bytes come with its header; a later one's may be buffered already.
        if (!first && conn.buffer.size() == 0 && !co_await conn.awaitNextRequest()) co_return;
        Exchange ex(options);
        const auto headerDeadline = std::min(ex.start + options.headerTimeout, conn.firstRequestBy);
        if (const auto ec = co_await readUntil(conn, ex.parser, Until::kHeader, headerDeadline)) {
            co_await refuseHeader(conn, ec);
            co_return;
        }
        conn.moveTo(Phase::kHandling);
        Request req = openRequest(conn, ex);
        // Here rather than in a coroutine of its own: one frame less on every request.
        Response res;
        std::optional<std::string> failure;
        try {
            res = co_await handler(req);
        } catch (...) {
            failure = base::exceptionMessage();
        }
        if (failure) res = co_await handlerFailed(req, std::move(*failure));
        if (conn.peerGone()) co_return;  // nobody is left to answer

        bool keepAlive =
            ex.parser.keep_alive() && !res.closeConnection && !ex.body.failed && !conn.stopping;
        // An unread body must be consumed before the next request can be parsed.
        if (keepAlive && !ex.body.complete) keepAlive = co_await skipUnreadBody(conn, ex.body);
        if (!co_await writeReply(conn, req, res, keepAlive)) co_return;
    }
}

asio::awaitable<bool> HttpServer::Impl::writeReply(Connection& conn,
                                                   const Request& req,
                                                   const Response& res,
                                                   bool keepAlive) {
    const bool head = req.method() == "HEAD";
    if (res.stream) keepAlive = false;
    const detail::Wire wire = detail::encodeReply(req.version(), res, head, keepAlive);
    conn.moveTo(Phase::kWritingReply);
    boost::system::error_code ec;
    if (wire.body.empty()) {
        // Most replies are one buffer, which goes out by a plain send().
        ec = co_await conn.send(asio::buffer(wire.head));
    } else {
        const std::array<asio::const_buffer, 3> reply{
            asio::buffer(wire.head), asio::buffer(wire.body), asio::buffer(wire.trailer)};
        ec = co_await conn.send(reply);
    }
    if (ec) co_return false;
    if (keepAlive) co_return true;
    if (res.stream && !head && detail::bodyAllowed(res.status)) {
        co_await writeStream(conn, req, res.stream, req.version() == 11);
    }
    co_return false;
}

asio::awaitable<void> HttpServer::Impl::writeStream(Connection& conn,
                                                    const Request& req,
                                                    const StreamBody& produce,
                                                    bool chunked) {
    if (conn.stopping || conn.peerGone()) co_return;
    StreamWriter writer(conn, chunked);
    conn.moveTo(Phase::kStreaming);
    conn.startReadAhead();
    std::string failure;
    try {
        co_await produce(writer);
    } catch (...) {
        failure = base::exceptionMessage();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    const bool cancelled = base::isCancelled(co_await asio::this_coro::cancellation_state);
    if (!failure.empty() && !cancelled) {
        std::fprintf(stderr,
                     "[http] %s %s: stream failed: %s\n",
                     req.method().c_str(),
                     std::string(req.path()).c_str(),
                     failure.c_str());
    }
    conn.moveTo(Phase::kWritingReply);
    if (cancelled || conn.peerGone() || !chunked) co_return;
    co_await conn.send(asio::buffer(detail::kLastChunk));
}

}  // namespace wgk::http
