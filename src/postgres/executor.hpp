#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/params.hpp"
#include "postgres/pool.hpp"
#include "postgres/rows.hpp"
#include "postgres/tx.hpp"

namespace wgk::postgres {

/// Runs statements either on the pool (each in its own implicit transaction) or inside an open
/// transaction, so one writer serves both. A cheap copyable handle: it does not own the pool
/// or the transaction, which must outlive every call made through it.
class Executor {
public:
    // Implicit on purpose: callers pass their pool or transaction straight to a writer.
    Executor(Pool& pool) : pool_(&pool) {}
    Executor(Tx& tx) : tx_(&tx) {}

    /// Same contract as Pool::exec: sql and p must stay alive until the awaitable finishes.
    asio::awaitable<base::Result<Rows>> exec(std::string_view sql, const Params& p = {}) const;
    /// Errc::kNoRows when the statement returns no row.
    asio::awaitable<base::Result<Rows>> queryRow(std::string_view sql, const Params& p = {}) const;

    /// Tells the pool's commit observer of the work done through this executor once it has
    /// committed: at once on the pool, at the commit of a transaction.
    void observeCommit() const;

private:
    Pool* pool_ = nullptr;
    Tx* tx_ = nullptr;
};

}  // namespace wgk::postgres
