#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/connection.hpp"
#include "postgres/params.hpp"
#include "postgres/rows.hpp"

namespace wgk::postgres {

/// Settings of a pool. A value that is not positive (MinConns: negative) leaves the one from
/// the connection string or the built-in default in place.
struct Config {
    std::string url;
    int maxConns = 20;
    int minConns = 0;
    std::chrono::milliseconds maxConnLifetime{std::chrono::hours(1)};
    std::chrono::milliseconds maxConnIdleTime{std::chrono::minutes(30)};
    std::chrono::milliseconds healthCheckPeriod{std::chrono::seconds(30)};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
};

class Pool;

/// A connection taken from the pool; going out of scope gives it back, or discards it when it
/// is broken, busy or still inside a transaction.
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }

    Connection& conn() { return *conn_; }
    void reset();

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

namespace detail {

struct Waiter;
struct HealthState;
struct SharedLane;

}  // namespace detail

/// A bounded pool of connections, safe to use from several threads. Connections are opened on
/// demand; callers beyond the limit queue, and their wait is cancelled with the calling
/// coroutine.
class Pool : public std::enable_shared_from_this<Pool> {
    struct Token {};

public:
    struct Settings {
        ConnectSettings connect;
        int maxConns;
        std::chrono::milliseconds maxConnLifetime;
        std::chrono::milliseconds maxConnIdleTime;
        std::chrono::milliseconds healthCheckPeriod;
    };

    Pool(Token, asio::any_io_executor ex, Settings settings);
    // close() throws only when asio::post cannot allocate; terminating then is fine.
    ~Pool();  // NOLINT(bugprone-exception-escape)
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    /// One parameterised statement over the extended protocol; all rows. Like every call
    /// here, sql and p are read while the returned awaitable runs: await it in the same
    /// expression, or keep both alive.
    asio::awaitable<base::Result<Rows>> exec(std::string_view sql, const Params& p = {});
    /// Like exec, but Errc::kNoRows when the statement returns no row.
    asio::awaitable<base::Result<Rows>> queryRow(std::string_view sql, const Params& p = {});
    /// The statements in one round trip on one connection (Connection::pipeline): a result per
    /// statement, in order; a failure to get a connection fails every one.
    asio::awaitable<std::vector<base::Result<Rows>>> pipeline(
        std::span<const Statement> stmts,
        PipelineSync sync = PipelineSync::kOnce,
        const ResultSink& sink = {});
    /// exec for a read that changes nothing: while a round trip of this thread's is out, the
    /// reads that arrive wait and go together in the next one, in one implicit transaction.
    /// A read that fails fails alone: the ones skipped after it go again in the next round
    /// trip. Under load many requests then share a round trip, and the database a wake-up.
    /// sql must be a constant: it may still be sent after a cancelled caller has left. The
    /// callers on one execution context must run on one thread.
    asio::awaitable<base::Result<Rows>> execShared(std::string_view sql, Params p);
    /// A multi-statement script over the simple protocol, run as one implicit transaction.
    asio::awaitable<base::Result<void>> execScript(std::string_view sql);

    /// Takes a connection, waiting for one when all are in use.
    asio::awaitable<base::Result<Lease>> acquire();

    /// Closes idle connections and fails waiters; connections in use close when returned.
    void close();

    struct Stats {
        int open = 0;  // in use, idle and being opened
        int idle = 0;
        int waiting = 0;
    };
    /// A snapshot, for the metrics page; takes the pool's lock briefly.
    Stats stats();

    /// Who learns of the writes that asked for it (Executor::observeCommit) once they have
    /// committed: called on the writer's thread, so it must be quick and thread-safe. Empty
    /// to stop.
    void setCommitObserver(std::function<void()> observer);
    /// Calls the commit observer, if there is one.
    void committed();

    const asio::any_io_executor& executor() const { return ex_; }
    /// How the pool connects, for a dedicated connection kept outside it (LISTEN).
    const ConnectSettings& connectSettings() const { return settings_.connect; }

private:
    friend class Lease;
    friend asio::awaitable<base::Result<std::shared_ptr<Pool>>> Open(asio::any_io_executor, Config);

    struct Idle {
        std::unique_ptr<Connection> conn;
        Connection::Clock::time_point since;
        // Idle when another connection was lost: probed before use, however recent.
        bool suspect = false;
    };

    void release(std::unique_ptr<Connection> conn);
    // Gives a freed connection slot to the first waiter, or drops it from the count.
    void releaseSlot();
    void startHealthChecks();
    static asio::awaitable<void> runHealthChecks(std::shared_ptr<detail::HealthState> state,
                                                 std::weak_ptr<Pool> pool,
                                                 std::chrono::milliseconds period);
    void checkIdle();
    bool isExpired(const Connection& c, Connection::Clock::time_point now) const;
    asio::awaitable<std::pair<boost::system::error_code, std::unique_ptr<Connection>>> waitTurn(
        const std::shared_ptr<detail::Waiter>& waiter);
    void cancelWaiter(const std::shared_ptr<detail::Waiter>& waiter);
    std::shared_ptr<detail::SharedLane> laneOf(const asio::execution_context* context);
    static asio::awaitable<void> driveLane(std::shared_ptr<Pool> pool,
                                           std::shared_ptr<detail::SharedLane> lane);

    asio::any_io_executor ex_;
    Settings settings_;
    std::shared_ptr<detail::HealthState> health_;

    std::mutex mu_;
    std::vector<Idle> idle_;  // newest last
    std::deque<std::shared_ptr<detail::Waiter>> waiters_;
    int open_ = 0;  // idle + in use + being opened
    bool closed_ = false;

    std::mutex observerMu_;
    std::shared_ptr<const std::function<void()>> observer_;

    std::mutex lanesMu_;
    std::vector<std::pair<const asio::execution_context*, std::shared_ptr<detail::SharedLane>>>
        lanes_;  // one per execution context that called execShared
};

/// Opens a pool and checks it with one round trip.
asio::awaitable<base::Result<std::shared_ptr<Pool>>> Open(asio::any_io_executor ex, Config cfg);

}  // namespace wgk::postgres
