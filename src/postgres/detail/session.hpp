#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/connection.hpp"
#include "postgres/detail/statement_cache.hpp"
#include "postgres/detail/wire.hpp"
#include "postgres/params.hpp"
#include "postgres/rows.hpp"

namespace wgk::postgres::detail {

/// The statements of one connection over its Wire: prepared and cached (or unnamed past the
/// cache), pipelined, COPY and LISTEN, with the connection's state. Connection's contracts
/// hold here; it forwards to this.
class Session {
public:
    explicit Session(Wire wire) : wire_(std::move(wire)) {}

    /// One statement; without params, a script over the simple protocol.
    asio::awaitable<base::Result<Rows>> run(std::string_view sql, const Params* params);
    asio::awaitable<std::vector<base::Result<Rows>>> pipeline(std::span<const Statement> stmts,
                                                              PipelineSync sync,
                                                              const ResultSink& sink);
    asio::awaitable<base::Result<Rows>> copyIn(std::string_view sql, const CopyChunks& next);
    asio::awaitable<base::Result<std::vector<std::string>>> waitNotifications();

    bool isReusable() const;
    bool isAlive() { return wire_.isAlive(); }
    bool isLost() const { return !wire_.isOk(); }
    void markBroken() { setState(State::kBroken); }
    asio::execution_context& context() { return wire_.context(); }
    bool moveTo(const asio::any_io_executor& ex);

private:
    enum class State {
        kIdle,       // nothing under way: a statement may go out
        kBusy,       // a statement, pipeline or COPY is out and its results are not all read
        kCopyStart,  // a COPY ... FROM STDIN is out: the result loop stops at its COPY IN
        kBroken,     // lost, cancelled mid-statement or out of step: never used again
    };
    // What the result loop reads up to: the results of so many statements and, in a
    // pipeline, so many syncs.
    struct Awaited {
        std::size_t statements = 1;
        std::size_t syncs = 0;  // none outside a pipeline
    };
    using Results = std::vector<base::Result<Rows>>;
    class Outgoing;

    // Every change of state goes through here; a broken connection stays broken.
    void setState(State next) {
        if (state_ != State::kBroken) state_ = next;
    }
    base::Error fail(base::Error e);
    // A failure of the wire's I/O: it breaks the connection, and cancels the statement under
    // way at the server when the wait was cancelled or timed out, unless nothing was `running`
    // (a cancelled wait between statements leaves the connection as it was).
    std::optional<base::Error> ioFailed(std::optional<base::Error> failed, bool running);
    std::optional<base::Error> refuseIfUnusable();

    // The server-side name of `sql`, prepared on first use; nullptr to run it unnamed (the
    // cache is full, or it has more parameters than a prepared statement takes).
    asio::awaitable<base::Result<const char*>> prepared(std::string_view sql, const Params& params);
    asio::awaitable<base::Result<const char*>> prepare(std::string_view sql);
    // Drops `sql` from the cache when `result` says its plan went stale; whether it did.
    bool forgetIfStale(const base::Result<Rows>& result, std::string_view sql);
    // Sends one statement: by its prepared `name`, unnamed with `params`, or without them
    // over the simple protocol.
    asio::awaitable<std::optional<base::Error>> send(std::string_view sql,
                                                     const Params* params,
                                                     const char* name);
    // Completes a PQsend* call: its refusal, or flushing what it queued.
    asio::awaitable<std::optional<base::Error>> finishSend(int sent);
    asio::awaitable<std::optional<base::Error>> flush();

    // The steps of pipeline().
    asio::awaitable<base::Result<std::vector<const char*>>> prepareAll(const Outgoing& out);
    asio::awaitable<Results> runOneByOne(const Outgoing& out);
    asio::awaitable<base::Result<Results>> runPipelined(const Outgoing& out,
                                                        const std::vector<const char*>& names,
                                                        PipelineSync sync);
    asio::awaitable<std::optional<base::Error>> sendPipelined(const Outgoing& out,
                                                              const std::vector<const char*>& names,
                                                              PipelineSync sync);
    void leavePipeline();
    bool forgetStale(const Outgoing& out, const Results& results);
    asio::awaitable<bool> readyToRunAgain(bool startedIdle);

    // The one result loop: reads until `awaited` has come, a result per statement (each
    // shown to `sink` by its index among the statements sent when it succeeded).
    asio::awaitable<Results> collect(Awaited awaited, const ResultSink& sink = {});
    asio::awaitable<base::Result<Rows>> collectOne();
    asio::awaitable<std::optional<base::Error>> receive();

    PGconn* pg() const { return wire_.pg(); }

    Wire wire_;
    State state_ = State::kIdle;
    StatementCache cache_;
};

}  // namespace wgk::postgres::detail
