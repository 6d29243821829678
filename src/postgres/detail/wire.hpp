#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <libpq-fe.h>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/connection.hpp"

namespace wgk::postgres::detail {

/// When a wait on the socket gives up; none waits as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
inline constexpr Deadline kNoDeadline = std::nullopt;

enum class Direction { kRead, kWrite };

/// The raw I/O of one connection: libpq in non-blocking mode and its socket on an Asio loop,
/// every wait under an optional deadline. It knows nothing of statements; a failure comes back
/// as kCancelled (the calling coroutine was cancelled), kTimeout (the deadline passed) or
/// kConnection, and what it means for the connection is the caller's to decide.
class Wire {
public:
    /// Connects, waiting at most the settings' connect timeout.
    static asio::awaitable<base::Result<Wire>> connect(asio::any_io_executor ex,
                                                       const ConnectSettings& settings);

    Wire(Wire&&) noexcept = default;
    Wire& operator=(Wire&&) = delete;
    ~Wire() = default;

    PGconn* pg() const { return conn_.get(); }
    bool isOk() const { return PQstatus(pg()) == CONNECTION_OK; }
    /// libpq's latest error, as a connection failure.
    base::Error lastError() const;

    /// Waits until the socket can be read or written.
    asio::awaitable<std::optional<base::Error>> wait(Direction direction, Deadline deadline);
    /// Hands everything libpq has queued to the socket, waiting for room as needed.
    asio::awaitable<std::optional<base::Error>> flush(Deadline deadline);
    /// Waits until the server has sent more and reads it.
    asio::awaitable<std::optional<base::Error>> receive(Deadline deadline);
    /// Reads what has arrived, without waiting.
    std::optional<base::Error> consume();
    /// Asks the server to stop the statement under way; the request goes out off the I/O
    /// threads, on a short connection of its own, and nothing waits for it.
    void requestCancel();

    /// See Connection::isAlive.
    bool isAlive();
    asio::execution_context& context() {
        return asio::query(socket_.get_executor(), asio::execution::context);
    }
    /// See Connection::moveTo.
    bool moveTo(const asio::any_io_executor& ex);

private:
    struct Finish {
        void operator()(PGconn* c) const { PQfinish(c); }
    };
    using ConnPtr = std::unique_ptr<PGconn, Finish>;

    Wire(ConnPtr conn, asio::posix::stream_descriptor socket);

    // Declared first so that it is finished last, after the socket below is closed.
    ConnPtr conn_;
    // A dup() of libpq's socket, so closing it never closes the descriptor libpq owns.
    asio::posix::stream_descriptor socket_;
};

}  // namespace wgk::postgres::detail
