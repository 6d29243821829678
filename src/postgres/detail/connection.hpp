#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <libpq-fe.h>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/params.hpp"
#include "postgres/rows.hpp"

namespace wgk::postgres::detail {

/// Lets an unordered container of strings be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/// Parsed connection options, handed to PQconnectStartParams as they are.
struct ConnectSettings {
    std::vector<std::string> keywords;
    std::vector<std::string> values;
    /// Zero means no limit.
    std::chrono::milliseconds connectTimeout{0};
};

base::Error cancelledError();

/// The SQLSTATE of a statement skipped because an earlier one in its pipeline failed:
/// PostgreSQL's code for a statement in a failed transaction.
inline constexpr std::string_view kSkippedSqlstate = "25P02";

/// Takes each statement's rows of a pipeline as soon as they are complete, while the later
/// statements still run: the statement's index and its rows, which it may move from (the
/// pipeline then returns what is left for that statement).
using ResultSink = std::function<void(std::size_t index, Rows& rows)>;

/// Produces the next chunk of COPY data into the cleared string; false when there is none.
using CopyChunks = std::function<bool(std::string&)>;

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
    /// The statements in one round trip (libpq pipeline mode): a result per statement, in
    /// order. With PipelineSync::kOnce they share one implicit transaction, and after a failed
    /// statement the later ones fail without running; with kEach each runs in its own. A
    /// connection failure fails them all.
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
    bool isLost() const { return PQstatus(conn_) != CONNECTION_OK; }
    void markBroken() { broken_ = true; }
    /// The execution context whose thread sees this connection's socket events.
    asio::execution_context& context() {
        return asio::query(socket_.get_executor(), asio::execution::context);
    }
    /// Re-registers the idle connection's socket with the context of `ex`; false when that fails.
    bool moveTo(const asio::any_io_executor& ex);
    Clock::time_point createdAt() const { return createdAt_; }

private:
    Connection(PGconn* conn, asio::posix::stream_descriptor socket);

    asio::awaitable<base::Result<Rows>> run(std::string_view sql, const Params* params);
    asio::awaitable<base::Result<Rows>> collect();
    // `sink` sees results by their index among the statements sent.
    asio::awaitable<std::vector<base::Result<Rows>>> collectPipeline(std::size_t count,
                                                                     std::size_t syncs,
                                                                     const ResultSink& sink);
    // Waits until the server has sent more and reads it; an error when that fails.
    asio::awaitable<std::optional<base::Error>> receive();
    // Waits until the socket can be read (or, with `write`, written); an error when the wait
    // fails or is cancelled, which also cancels a statement under way when `running`.
    asio::awaitable<std::optional<base::Error>> awaitSocket(bool write, bool running);
    // Flushes libpq's send buffer, waiting for the socket to take it.
    asio::awaitable<std::optional<base::Error>> flushAll();
    // The server-side name of `sql`, prepared on first use; nullptr when the cache is full.
    asio::awaitable<base::Result<const char*>> prepare(std::string_view sql);
    // Completes a PQsend* call: its refusal, or flushing what it queued.
    asio::awaitable<std::optional<base::Error>> finishSend(int sent);
    base::Error fail(base::Errc code, std::string message);
    base::Error cancelRunning();

    PGconn* conn_;
    // A dup() of libpq's socket, so closing it never closes the descriptor libpq owns.
    asio::posix::stream_descriptor socket_;
    Clock::time_point createdAt_;
    bool busy_ = false;
    bool broken_ = false;
    // collect() stops at the COPY IN result instead of treating it as a protocol fault.
    bool expectCopyIn_ = false;
    // Statement text -> prepared statement name, for the life of the connection.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> statements_;
    unsigned long preparedCount_ = 0;
};

/// libpq's message on one line: its inner newlines and tab indents become "; ".
std::string oneLine(std::string_view message);

}  // namespace wgk::postgres::detail
