/*
 * Reads, takes and releases the setup claim, each with one statement on the pool. The state lives
 * in the database alone, so processes that share it see the same claim.
 */
#include "store/setup_state.hpp"

namespace wgk::store {
namespace {

constexpr std::string_view kIsClaimed = "SELECT claimed FROM tessary_setup_state WHERE id = 1";
// With no row the INSERT claims; with an unclaimed row the UPDATE does. On a claimed row the WHERE
// fails and no row is affected, which TryClaimSetup returns as false.
constexpr std::string_view kClaim =
    "INSERT INTO tessary_setup_state (id, claimed, claimed_at) VALUES (1, TRUE, now())\n"
    "ON CONFLICT (id) DO UPDATE SET claimed = TRUE, claimed_at = now()\n"
    "WHERE tessary_setup_state.claimed = FALSE";
constexpr std::string_view kUnclaim =
    "UPDATE tessary_setup_state SET claimed = FALSE, claimed_at = NULL WHERE id = 1";

}  // namespace

asio::awaitable<base::Result<bool>> IsSetupClaimed(postgres::Pool& pool) {
    auto rows = co_await pool.exec(kIsClaimed);
    if (!rows) co_return base::wrap("check setup claim", rows.error());
    if (rows->empty()) co_return false;
    auto claimed = rows->boolean(0, 0);
    if (!claimed) co_return base::wrap("check setup claim", claimed.error());
    co_return *claimed;
}

asio::awaitable<base::Result<bool>> TryClaimSetup(postgres::Pool& pool) {
    auto r = co_await pool.exec(kClaim);
    if (!r) co_return base::wrap("claim setup", r.error());
    co_return r->affected() > 0;
}

asio::awaitable<base::Result<void>> UnclaimSetup(postgres::Pool& pool) {
    auto r = co_await pool.exec(kUnclaim);
    if (!r) co_return base::wrap("unclaim setup", r.error());
    co_return base::Result<void>{};
}

}  // namespace wgk::store
