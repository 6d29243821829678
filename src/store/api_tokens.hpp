#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/pool.hpp"

// Device API tokens. Only the SHA-256 digest of a token is ever stored.

namespace wgk::store {

/// SHA-256 of the token's bytes as 64 lowercase hex digits.
std::string hashToken(std::string_view token);

/// 32 random bytes as URL-safe Base64 without padding (43 characters); an error when the
/// random source fails.
base::Result<std::string> randomToken();

/// The owner of a digest, or nullopt when no token has it. Owner 0 is a real owner (tokens
/// issued while authentication is disabled belong to the placeholder user 0).
/// Error: "get API token owner: %w".
asio::awaitable<base::Result<std::optional<std::int64_t>>> getAPITokenUserID(
    postgres::Pool& pool, std::string_view digest);

/// The owner of a digest as getAPITokenUserID gives it, looked up in the same round trip as
/// `read`, whose result comes back beside it (both in one snapshot). The caller must use the
/// read only when the owner is there.
struct TokenOwnerAndRead {
    base::Result<std::optional<std::int64_t>> owner;
    base::Result<postgres::Rows> read;
};
asio::awaitable<TokenOwnerAndRead> getAPITokenUserIDWithRead(postgres::Pool& pool,
                                                             std::string_view digest,
                                                             postgres::Statement read);

/// Whether the owner has a token. Error: "check API token: %w".
asio::awaitable<base::Result<bool>> hasAPIToken(postgres::Pool& pool, std::int64_t userId);

/// Replaces every token of the owner by the one digest, in one transaction: on any error the
/// old tokens stay valid. Errors: "delete old API token: %w", "insert API token: %w".
asio::awaitable<base::Result<void>> regenerateAPIToken(postgres::Pool& pool,
                                                       std::int64_t userId,
                                                       std::string_view digest);

}  // namespace wgk::store
