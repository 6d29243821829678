/*
 * Forwards each call to the transaction when the executor was made from one and to the pool
 * otherwise; a constructor sets just one of the two pointers, so testing tx_ is enough.
 */
#include "postgres/executor.hpp"

namespace wgk::postgres {

asio::awaitable<base::Result<Rows>> Executor::exec(std::string_view sql, const Params& p) const {
    if (tx_ != nullptr) co_return co_await tx_->exec(sql, p);
    co_return co_await pool_->exec(sql, p);
}

asio::awaitable<base::Result<Rows>> Executor::queryRow(std::string_view sql,
                                                       const Params& p) const {
    if (tx_ != nullptr) co_return co_await tx_->queryRow(sql, p);
    co_return co_await pool_->queryRow(sql, p);
}

void Executor::observeCommit() const {
    if (tx_ != nullptr) {
        tx_->observeCommit();
    } else {
        pool_->committed();
    }
}

}  // namespace wgk::postgres
