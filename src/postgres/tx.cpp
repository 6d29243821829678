/*
 * Runs a callback inside one PostgreSQL transaction and keeps nested savepoints in step with the
 * server. WithTx takes a connection from the pool, sends BEGIN, awaits the callback with a Tx and
 * then commits, rolls back or gives up the connection. Statements issued through the Tx first call
 * settleAbandoned, because a Savepoint destructor cannot await and merely leaves its id in
 * abandoned_. The list savepoints_ holds the open ids, oldest first, and changes after the server
 * has accepted the matching command.
 */
#include "postgres/tx.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/cancellation.hpp"
#include "postgres/detail/errors.hpp"
#include "postgres/sqlstate.hpp"

namespace wgk::postgres {

using base::Errc;
using base::Error;

namespace {

std::string savepointName(int id) {
    return "wgk_sp_" + std::to_string(id);
}

}  // namespace

// The moved-from handle loses its tx_, so one handle at a time can finish or abandon the id;
// otherwise destroying the temporary would roll the work back.
Savepoint::Savepoint(Savepoint&& other) noexcept : tx_(other.tx_), id_(other.id_) {
    other.tx_ = nullptr;
}

Savepoint::~Savepoint() {
    if (tx_ != nullptr) tx_->abandon(id_);
}

asio::awaitable<base::Result<void>> Savepoint::release() {
    if (tx_ == nullptr) co_return Error(Errc::kInvalid, "savepoint already finished");
    auto r = co_await tx_->finishSavepoint(id_, true);
    // On failure tx_ stays set, so the destructor still abandons the savepoint and its work is
    // undone, for example when RELEASE is refused because a statement inside had failed.
    if (r) tx_ = nullptr;
    co_return r;
}

asio::awaitable<base::Result<void>> Savepoint::rollback() {
    if (tx_ == nullptr) co_return Error(Errc::kInvalid, "savepoint already finished");
    auto r = co_await tx_->finishSavepoint(id_, false);
    if (r) tx_ = nullptr;
    co_return r;
}

bool Tx::isActive(int id) const {
    return std::find(savepoints_.begin(), savepoints_.end(), id) != savepoints_.end();
}

// Forgets id and the savepoints nested in it, because ending the outer one ends those too. With
// savepoints_ at 1, 2, 3, dropFrom(2) leaves 1, and an abandoned_ of 3 is cleared since nothing is
// left to undo for it.
void Tx::dropFrom(int id) {
    auto it = std::find(savepoints_.begin(), savepoints_.end(), id);
    savepoints_.erase(it, savepoints_.end());
    if (abandoned_ && !isActive(*abandoned_)) abandoned_.reset();
}

void Tx::abandon(int id) {
    if (!isActive(id)) return;
    // Ids grow with nesting, so the smallest abandoned one covers the others.
    abandoned_ = abandoned_ ? std::min(*abandoned_, id) : id;
}

asio::awaitable<base::Result<void>> Tx::settleAbandoned() {
    if (!abandoned_) co_return base::Result<void>{};
    const int id = *abandoned_;
    auto r = co_await lease_.conn().execSimple("ROLLBACK TO SAVEPOINT " + savepointName(id));
    if (!r) co_return r.error();
    dropFrom(id);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Tx::finishSavepoint(int id, bool keepWork) {
    // Must come before the isActive check: settling an abandoned outer savepoint takes this one
    // with it. It also undoes an abandoned inner one before RELEASE would merge its work.
    if (auto s = co_await settleAbandoned(); !s) co_return s;
    if (!isActive(id)) {
        co_return Error(Errc::kInvalid, "savepoint was rolled back with an outer savepoint");
    }
    const std::string sql =
        (keepWork ? "RELEASE SAVEPOINT " : "ROLLBACK TO SAVEPOINT ") + savepointName(id);
    auto r = co_await lease_.conn().execSimple(sql);
    if (!r) co_return r.error();
    dropFrom(id);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<Rows>> Tx::exec(std::string_view sql, const Params& p) {
    if (auto s = co_await settleAbandoned(); !s) co_return s.error();
    co_return co_await lease_.conn().exec(sql, p);
}

asio::awaitable<base::Result<Rows>> Tx::queryRow(std::string_view sql, const Params& p) {
    auto rows = co_await exec(sql, p);
    if (rows && rows->empty()) co_return Error(Errc::kNoRows, "no rows in result set");
    co_return rows;
}

asio::awaitable<base::Result<void>> Tx::execScript(std::string_view sql) {
    if (auto s = co_await settleAbandoned(); !s) co_return s;
    auto r = co_await lease_.conn().execSimple(sql);
    if (!r) co_return r.error();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<Rows>> Tx::copyIn(std::string_view sql, const CopyChunks& next) {
    if (auto s = co_await settleAbandoned(); !s) co_return s.error();
    co_return co_await lease_.conn().copyIn(sql, next);
}

bool Tx::firstUse(const void* key) {
    if (std::find(used_.begin(), used_.end(), key) != used_.end()) return false;
    used_.push_back(key);
    return true;
}

asio::awaitable<base::Result<Savepoint>> Tx::savepoint() {
    if (auto s = co_await settleAbandoned(); !s) co_return s.error();
    // The number is used up even if SAVEPOINT fails, so names do not repeat within a transaction
    // and a larger id is always a later savepoint.
    const int id = nextSavepoint_++;
    auto r = co_await lease_.conn().execSimple("SAVEPOINT " + savepointName(id));
    if (!r) co_return r.error();
    savepoints_.push_back(id);
    co_return Savepoint(this, id);
}

// Swallows errors and exceptions so that the caller can still report the failure that led here; a
// connection whose ROLLBACK did not succeed is marked broken, as it may still be inside the
// transaction.
asio::awaitable<void> Tx::rollbackQuietly() {
    try {
        auto r = co_await lease_.conn().execSimple("ROLLBACK");
        if (!r) lease_.conn().markBroken();
    } catch (...) {
        lease_.conn().markBroken();
    }
}

asio::awaitable<base::Result<void>> WithTx(Pool* pool, TxCallback cb) {
    if (pool == nullptr) co_return base::makeError("postgres pool is nil");
    if (!cb) co_return base::makeError("postgres transaction callback is nil");

    auto lease = co_await pool->acquire();
    if (!lease) co_return base::wrap("begin postgres transaction", lease.error());
    if (base::isCancelled(co_await asio::this_coro::cancellation_state)) {
        co_return base::wrap("begin postgres transaction", detail::cancelledError());
    }
    if (auto begun = co_await lease->conn().execSimple("BEGIN"); !begun) {
        co_return base::wrap("begin postgres transaction", begun.error());
    }
    Tx tx(std::move(*lease));

    // From here every way out ends the transaction: ROLLBACK when a round trip is still
    // possible, otherwise the lease closes the connection, which aborts it at the server.
    std::exception_ptr thrown;
    base::Result<void> result;
    try {
        result = co_await cb(tx);
    } catch (...) {
        // A co_await is not allowed inside a catch handler, so the exception is kept and the
        // ROLLBACK awaited after it.
        thrown = std::current_exception();
    }
    // Read after the callback, which may have returned success despite a cancellation; such work
    // is not committed.
    const bool cancelled = base::isCancelled(co_await asio::this_coro::cancellation_state);
    if (thrown || !result) {
        if (cancelled) {
            tx.lease_.conn().markBroken();
        } else {
            co_await tx.rollbackQuietly();
        }
        if (thrown) std::rethrow_exception(thrown);
        co_return result;
    }
    if (cancelled) {
        tx.lease_.conn().markBroken();
        co_return base::wrap("commit postgres transaction", detail::cancelledError());
    }

    // COMMIT would keep the work of a savepoint dropped at the end of the callback, so it is
    // undone first.
    if (auto settled = co_await tx.settleAbandoned(); !settled) {
        co_await tx.rollbackQuietly();
        co_return base::wrap("commit postgres transaction", settled.error());
    }
    auto committed = co_await tx.lease_.conn().execSimple("COMMIT");
    // A failed COMMIT has ended the transaction too; a connection left inside one (lost
    // mid-commit) is discarded by the lease.
    if (!committed) co_return base::wrap("commit postgres transaction", committed.error());
    // COMMIT of a transaction that already failed answers "ROLLBACK" instead of an error;
    // reporting success would lose the caller's writes silently.
    if (committed->commandTag() == "ROLLBACK") {
        co_return base::wrap("commit postgres transaction",
                             Error(Errc::kDatabase,
                                   "transaction was rolled back after an earlier error",
                                   std::string(sqlstate::kInFailedSqlTransaction)));
    }
    if (tx.observeCommit_) pool->committed();
    co_return base::Result<void>{};
}

}  // namespace wgk::postgres
