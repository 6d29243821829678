#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <libpq-fe.h>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/params.hpp"
#include "postgres/rows.hpp"

namespace wgk::postgres::detail {

/// Parsed connection options, handed to PQconnectStartParams as they are.
struct ConnectSettings {
    std::vector<std::string> keywords;
    std::vector<std::string> values;
    /// Zero means no limit.
    std::chrono::milliseconds connectTimeout{0};
};

base::Error cancelledError();

/// Reads a coroutine's cancellation state. Use as
/// `isCancelled(co_await asio::this_coro::cancellation_state)`: awaiting a nested awaitable
/// after cancellation would throw instead.
inline bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

/// One libpq connection driven without blocking on the Asio loop. Used by one coroutine at a
/// time; the pool hands it out.
class Connection {
public:
    using Clock = std::chrono::steady_clock;

    /// Opens a connection; completes with kTimeout after the connect timeout and with
    /// kCancelled when the calling coroutine is cancelled.
    static asio::awaitable<base::Result<std::unique_ptr<Connection>>> open(
        asio::any_io_executor ex, const ConnectSettings& settings);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// One statement over the extended protocol (params may be empty).
    asio::awaitable<base::Result<Rows>> exec(std::string_view sql, const Params& params);
    /// The simple protocol: a script of statements without parameters; returns the last result.
    asio::awaitable<base::Result<Rows>> execSimple(std::string_view sql);

    /// Whether the pool may hand this connection out again.
    bool isReusable() const;
    /// Non-blocking liveness check of an idle connection: reads what the server sent (a
    /// termination notice, EOF) without a round trip.
    bool isAlive();
    void markBroken() { broken_ = true; }
    Clock::time_point createdAt() const { return createdAt_; }

private:
    Connection(PGconn* conn, asio::posix::stream_descriptor socket);

    asio::awaitable<base::Result<Rows>> run(std::string_view sql, const Params* params);
    asio::awaitable<base::Result<Rows>> collect();
    base::Error fail(base::Errc code, std::string message);
    base::Error cancelRunning();

    PGconn* conn_;
    // A dup() of libpq's socket, so closing it never closes the descriptor libpq owns.
    asio::posix::stream_descriptor socket_;
    Clock::time_point createdAt_;
    bool busy_ = false;
    bool broken_ = false;
};

/// libpq's message on one line: its inner newlines and tab indents become "; ".
std::string oneLine(std::string_view message);

}  // namespace wgk::postgres::detail
