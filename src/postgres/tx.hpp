#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/connection.hpp"
#include "postgres/params.hpp"
#include "postgres/pool.hpp"
#include "postgres/rows.hpp"

namespace wgk::postgres {

class Tx;

/// A savepoint inside a transaction. Unless release() or rollback() succeeded, the work after
/// it is rolled back before the transaction's next statement (or its commit). Must not
/// outlive the Tx it belongs to.
class Savepoint {
public:
    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    asio::awaitable<base::Result<void>> release();
    asio::awaitable<base::Result<void>> rollback();

private:
    friend class Tx;
    Savepoint(Tx* tx, int id) : tx_(tx), id_(id) {}

    Tx* tx_;
    int id_;
};

/// One open transaction on one connection; only WithTx creates it.
class Tx {
public:
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    asio::awaitable<base::Result<Rows>> exec(std::string_view sql, const Params& p = {});
    /// Errc::kNoRows when the statement returns no row.
    asio::awaitable<base::Result<Rows>> queryRow(std::string_view sql, const Params& p = {});
    asio::awaitable<base::Result<void>> execScript(std::string_view sql);
    /// Runs `COPY ... FROM STDIN` with the data `next` produces chunk by chunk (see
    /// Connection::copyIn); returns the statement's result (affected() rows).
    asio::awaitable<base::Result<Rows>> copyIn(std::string_view sql, const CopyChunks& next);
    asio::awaitable<base::Result<Savepoint>> savepoint();

    /// True the first time it is called with key in this transaction: for session state that
    /// every transaction starts from afresh, such as temporary tables emptied at commit.
    bool firstUse(const void* key);

    /// Has WithTx tell the pool's commit observer once this transaction commits.
    void observeCommit() { observeCommit_ = true; }

private:
    friend class Savepoint;
    friend asio::awaitable<base::Result<void>> WithTx(
        Pool* pool, std::function<asio::awaitable<base::Result<void>>(Tx&)> cb);

    explicit Tx(Lease lease) : lease_(std::move(lease)) {}

    // Rolls back to the oldest savepoint that was dropped without release or rollback.
    asio::awaitable<base::Result<void>> settleAbandoned();
    asio::awaitable<base::Result<void>> finishSavepoint(int id, bool keepWork);
    void abandon(int id);
    bool isActive(int id) const;
    void dropFrom(int id);
    // Ends the transaction without a round trip when one is impossible (cancelled, broken).
    asio::awaitable<void> rollbackQuietly();

    Lease lease_;
    std::vector<int> savepoints_;  // open savepoints, oldest first
    std::optional<int> abandoned_;
    int nextSavepoint_ = 1;
    std::vector<const void*> used_;  // firstUse's keys
    bool observeCommit_ = false;
};

using TxCallback = std::function<asio::awaitable<base::Result<void>>(Tx&)>;

/// Runs cb inside one transaction: commits when it succeeds; rolls back and returns its error
/// unchanged when it fails; rolls back and rethrows when it throws. A cancelled transaction's
/// connection is closed, which rolls it back at the server.
asio::awaitable<base::Result<void>> WithTx(Pool* pool, TxCallback cb);

}  // namespace wgk::postgres
