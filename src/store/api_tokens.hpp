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

/// One statement that looks a digest up together with `readSql`, a read whose parameters are
/// $1..$n (and which has no other "$"): the digest goes as $n+1. ownerAndRead takes its result
/// apart.
std::string guardedReadSql(std::string_view readSql);

/// The owner of a digest as getAPITokenUserID gives it, and the result of a read as the read
/// alone gives it. The caller must use the read only when the owner is there.
struct TokenOwnerAndRead {
    base::Result<std::optional<std::int64_t>> owner;
    base::Result<postgres::Rows> read;
};
/// Both from the rows of a guardedReadSql statement (the read's rows carry two more columns at
/// their end).
TokenOwnerAndRead ownerAndRead(const postgres::Rows& guarded);
/// Both from two statements in one round trip: unlike the one statement, a read that fails
/// leaves the lookup's answer.
asio::awaitable<TokenOwnerAndRead> getApiTokenUserIdWithRead(postgres::Pool& pool,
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
