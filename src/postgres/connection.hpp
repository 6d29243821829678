#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/params.hpp"
#include "postgres/rows.hpp"

namespace wgk::postgres {

namespace detail {
class Session;
}  // namespace detail

/// Parsed connection options, handed to libpq as they are.
struct ConnectSettings {
    std::vector<std::string> keywords;
    std::vector<std::string> values;
    /// Zero means no limit.
    std::chrono::milliseconds connectTimeout{0};
};

/// Takes each statement's rows of a pipeline as soon as they are complete, while the later
/// statements still run: the statement's index and its rows, which it may move from (the
/// pipeline then returns what is left for that statement).
using ResultSink = std::function<void(std::size_t index, Rows& rows)>;

/// Produces the next chunk of COPY data into the cleared string; false when there is none.
using CopyChunks = std::function<bool(std::string&)>;

/// One connection to the database, driven without blocking on the Asio loop of the executor it
/// was opened (or last moved) on. Used by one coroutine at a time: the pool hands it out
/// through a Lease, and a connection kept outside the pool (LISTEN) is opened here.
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
    /// The statements in one round trip (libpq pipeline mode): a result per statement, in
    /// order. With PipelineSync::kOnce they share one implicit transaction, and after a failed
    /// statement the later ones fail without running (sqlstate::kInFailedSqlTransaction); with
    /// kEach each runs in its own. A connection failure fails them all.
    /// `sink`, when given, sees each successful result as it completes; a pipeline that runs
    /// again (a cached statement found stale) shows it the statements from the start again.
    asio::awaitable<std::vector<base::Result<Rows>>> pipeline(std::span<const Statement> stmts,
                                                              PipelineSync sync,
                                                              const ResultSink& sink = {});
    /// The simple protocol: a script of statements without parameters; returns the last result.
    asio::awaitable<base::Result<Rows>> execSimple(std::string_view sql);

    /// COPY ... FROM STDIN: sends the statement, then the data that `next` produces chunk by
    /// chunk (it fills the cleared string it is given and returns false once there is no more),
    /// each chunk flushed before the next is made. Returns the statement's result.
    asio::awaitable<base::Result<Rows>> copyIn(std::string_view sql, const CopyChunks& next);

    /// Waits for asynchronous notifications (LISTEN) and returns the payloads of all that have
    /// arrived, at least one; kConnection when the connection is lost, kCancelled when the
    /// calling coroutine is cancelled. Only for a connection running no statement.
    asio::awaitable<base::Result<std::vector<std::string>>> waitNotifications();

    /// Whether the pool may hand this connection out again.
    bool isReusable() const;
    /// Non-blocking liveness check of an idle connection: reads what the server sent (a
    /// termination notice, EOF) without a round trip.
    bool isAlive();
    /// Whether the server end went away (as opposed to a statement failing or being cancelled).
    bool isLost() const;
    void markBroken();
    /// The execution context whose thread sees this connection's socket events.
    asio::execution_context& context();
    /// Re-registers the idle connection's socket with the context of `ex`; false when that fails.
    bool moveTo(const asio::any_io_executor& ex);
    Clock::time_point createdAt() const { return createdAt_; }

private:
    explicit Connection(std::unique_ptr<detail::Session> session);

    std::unique_ptr<detail::Session> session_;
    Clock::time_point createdAt_;
};

}  // namespace wgk::postgres
