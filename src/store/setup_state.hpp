#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/pool.hpp"

// The one-time account setup claim: one row, id 1, in tessary_setup_state. A missing row means
// the setup is not claimed.

namespace wgk::store {

/// Whether the setup has been claimed. Error: "check setup claim: %w".
asio::awaitable<base::Result<bool>> IsSetupClaimed(postgres::Pool& pool);

/// Claims the setup in one atomic statement: true only for the caller that moved it from
/// unclaimed to claimed. Error: "claim setup: %w".
asio::awaitable<base::Result<bool>> TryClaimSetup(postgres::Pool& pool);

/// Releases the claim. Error: "unclaim setup: %w".
asio::awaitable<base::Result<void>> UnclaimSetup(postgres::Pool& pool);

}  // namespace wgk::store
