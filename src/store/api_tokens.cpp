/*
 * Creates, hashes, looks up and replaces API tokens in the api_tokens table. The SQL here handles
 * digests alone: hashToken turns a token into the hex digest that callers pass on. The owner of a
 * digest can be fetched by itself, within the same statement as another read (guardedReadSql
 * builds it, ownerAndRead splits its rows), or in a pipeline with that read. In each case an
 * unknown digest yields an empty optional and not an error, since user id 0 is a valid owner.
 * Replacement runs through WithTx.
 */
#include "store/api_tokens.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/hex.hpp"
#include "postgres/tx.hpp"

namespace wgk::store {
namespace {

using postgres::Params;

constexpr std::string_view kTokenOwner = "SELECT user_id FROM api_tokens WHERE token_hash = $1";
constexpr std::string_view kHasToken = "SELECT EXISTS(SELECT 1 FROM api_tokens WHERE user_id = $1)";
constexpr std::string_view kDeleteTokens = "DELETE FROM api_tokens WHERE user_id = $1";
constexpr std::string_view kInsertToken =
    "INSERT INTO api_tokens (user_id, token_hash)\n"
    "VALUES ($1, $2)";

constexpr std::size_t kTokenBytes = 32;

// The delete goes first so that a user may store a digest they already have, which the unique
// token_hash would refuse otherwise. An error from either step makes WithTx roll both back.
asio::awaitable<base::Result<void>> replaceTokens(postgres::Tx& tx,
                                                  std::int64_t userId,
                                                  std::string_view digest) {
    Params owner;
    owner.add(userId);
    auto deleted = co_await tx.exec(kDeleteTokens, owner);
    if (!deleted) co_return base::wrap("delete old API token", deleted.error());
    Params row;
    row.add(userId).add(digest);
    auto inserted = co_await tx.exec(kInsertToken, row);
    if (!inserted) co_return base::wrap("insert API token", inserted.error());
    co_return base::Result<void>{};
}

base::Result<std::optional<std::int64_t>> tokenOwner(const postgres::Rows& rows) {
    if (rows.empty()) return std::optional<std::int64_t>{};
    auto owner = rows.int64(0, 0);
    if (!owner) return base::wrap("get API token owner", owner.error());
    return std::optional<std::int64_t>(*owner);
}

}  // namespace

std::string hashToken(std::string_view token) {
    // Every guarded request hashes its token. The one-shot SHA256() looks the algorithm up on
    // each call, which costs three times the hashing itself; the lookup and context are kept.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // One context per thread, as a context holds the state of a running hash; EVP_DigestInit_ex2
    // resets it for each token.
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
        EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    if (sha256 == nullptr || ctx == nullptr ||
        EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), token.data(), token.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    }
    return base::hexEncode(digest);
}

base::Result<std::string> randomToken() {
    unsigned char bytes[kTokenBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return base::makeError("random token: random source failed");
    }
    // EVP_EncodeBlock writes standard Base64 with padding and a terminating NUL.
    unsigned char encoded[4 * ((kTokenBytes + 2) / 3) + 1];
    // For 32 bytes the buffer has 4 * 11 + 1 = 45 places: n is 44, plus the NUL. The last group
    // holds two bytes, so one '=' is stripped below and 43 characters remain.
    const int n = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
    std::string token(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    while (!token.empty() && token.back() == '=') {
        token.pop_back();
    }
    for (char& c : token) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    OPENSSL_cleanse(encoded, sizeof encoded);
    return token;
}

asio::awaitable<base::Result<std::optional<std::int64_t>>> getAPITokenUserID(
    postgres::Pool& pool, std::string_view digest) {
    Params params;
    params.add(digest);
    auto rows = co_await pool.execShared(kTokenOwner, std::move(params));
    if (!rows) co_return base::wrap("get API token owner", rows.error());
    co_return tokenOwner(*rows);
}

// Finds the highest parameter number, not the number of uses: a read with $1, $2 and $1 again
// gives 2, so the digest becomes $3; for a read without parameters it becomes $1. The read ends up
// in a FROM subquery, so it must be a query without a closing semicolon.
std::string guardedReadSql(std::string_view readSql) {
    int params = 0;
    for (std::size_t at = readSql.find('$'); at != std::string_view::npos;
         at = readSql.find('$', at + 1)) {
        int n = 0;
        for (std::size_t k = at + 1; k < readSql.size() && readSql[k] >= '0' && readSql[k] <= '9';
             ++k) {
            n = n * 10 + (readSql[k] - '0');
        }
        params = std::max(params, n);
    }
    // token_hash is unique: one row per row of the read, or one with a NULL found when the
    // read has none; no row at all for an unknown digest.
    return "SELECT r.*, t.user_id FROM api_tokens t\nLEFT JOIN LATERAL (SELECT q.*, 1 AS found "
           "FROM (" +
           std::string(readSql) + ") q) r ON true\nWHERE t.token_hash = $" +
           std::to_string(params + 1);
}

// Relies on the column order of guardedReadSql, found next to last and user_id last. A read of id
// and name gives four columns, so owner is 3 and found is column 2. Row 0 is enough, as the rows
// share one token row.
TokenOwnerAndRead ownerAndRead(const postgres::Rows& guarded) {
    if (guarded.empty()) return {std::optional<std::int64_t>{}, postgres::Rows()};
    const int owner = guarded.columns() - 1;
    auto id = guarded.int64(0, owner);
    if (!id) return {base::wrap("get API token owner", id.error()), postgres::Rows()};
    const bool found = !guarded.isNull(0, owner - 1);
    return {std::optional<std::int64_t>(*id), found ? guarded : postgres::Rows()};
}

asio::awaitable<TokenOwnerAndRead> getApiTokenUserIdWithRead(postgres::Pool& pool,
                                                             std::string_view digest,
                                                             postgres::Statement read) {
    std::array<postgres::Statement, 2> stmts{postgres::Statement{kTokenOwner, Params{}},
                                             std::move(read)};
    stmts[0].params.add(digest);
    auto results = co_await pool.pipeline(stmts);
    // Results come in the order of stmts, the lookup first. A failed read stays in out.read and
    // leaves owner untouched.
    TokenOwnerAndRead out{std::optional<std::int64_t>{}, std::move(results[1])};
    if (!results[0]) {
        out.owner = base::wrap("get API token owner", results[0].error());
    } else {
        out.owner = tokenOwner(*results[0]);
    }
    co_return out;
}

asio::awaitable<base::Result<bool>> hasAPIToken(postgres::Pool& pool, std::int64_t userId) {
    Params params;
    params.add(userId);
    auto rows = co_await pool.queryRow(kHasToken, params);
    if (!rows) co_return base::wrap("check API token", rows.error());
    auto has = rows->boolean(0, 0);
    if (!has) co_return base::wrap("check API token", has.error());
    co_return *has;
}

// The caller's digest text must outlive the await, since both the frame and the lambda hold a
// view. Errors of replaceTokens come back as they are; those of begin and commit carry the
// prefixes of WithTx.
asio::awaitable<base::Result<void>> regenerateAPIToken(postgres::Pool& pool,
                                                       std::int64_t userId,
                                                       std::string_view digest) {
    // A plain function, not a capturing coroutine lambda, so the arguments live in its frame.
    postgres::TxCallback replace = [userId, digest](postgres::Tx& tx) {
        return replaceTokens(tx, userId, digest);
    };
    co_return co_await postgres::WithTx(&pool, std::move(replace));
}

}  // namespace wgk::store
