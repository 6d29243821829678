/*
 * Counts requests per limiter and key in a table row, with the arithmetic done inside one upsert,
 * so concurrent callers queue on the row lock instead of racing between a read and a write.
 * Counting and reading both turn the pair into a digest, run one statement and take the same two
 * columns, count and milliseconds left, through one row reader. Counting also sweeps a few ended
 * rows on the way.
 */
#include "store/limits.hpp"

#include <string>

#include "store/api_tokens.hpp"

namespace wgk::store {
namespace {

// The pruning skips the counted key: a statement must not delete a row its own upsert meets.
// SKIP LOCKED leaves rows another process is pruning or counting at this moment to it.
constexpr std::string_view kCount = R"SQL(
WITH pruned AS (
    DELETE FROM wgk_limit_windows
    WHERE key IN (SELECT key FROM wgk_limit_windows
                  WHERE window_end <= now() AND key <> decode($1, 'hex')
                  ORDER BY window_end LIMIT $3 FOR UPDATE SKIP LOCKED))
INSERT INTO wgk_limit_windows AS w (key, window_end, count)
VALUES (decode($1, 'hex'), now() + $2 * interval '1 millisecond', 1)
ON CONFLICT (key) DO UPDATE SET
    window_end = CASE WHEN w.window_end <= now() THEN EXCLUDED.window_end ELSE w.window_end END,
    count = CASE WHEN w.window_end <= now() THEN 1 ELSE w.count + 1 END
RETURNING count, ceil(extract(epoch FROM window_end - now()) * 1000)::bigint)SQL";

// An ended row can stay in the table until a count prunes or restarts it, so the filter on
// window_end is what makes it read as no window.
constexpr std::string_view kRead = R"SQL(
SELECT count, ceil(extract(epoch FROM window_end - now()) * 1000)::bigint
FROM wgk_limit_windows WHERE key = decode($1, 'hex') AND window_end > now())SQL";

// The NUL keeps apart pairs that would otherwise join to the same text, such as "ab" with "c" and
// "a" with "bc". A limiter name must therefore hold no NUL itself.
std::string limitKey(std::string_view limiter, std::string_view key) {
    std::string text(limiter);
    text += '\0';
    text += key;
    return hashToken(text);
}

// An empty result can come from the read alone: the upsert returns its row whether it inserted or
// updated.
base::Result<LimitWindow> windowOf(const postgres::Rows& rows) {
    if (rows.empty()) return LimitWindow{};
    auto count = rows.int64(0, 0);
    if (!count) return count.error();
    auto remaining = rows.int64(0, 1);
    if (!remaining) return remaining.error();
    return LimitWindow{*count, std::chrono::milliseconds(*remaining)};
}

}  // namespace

asio::awaitable<base::Result<LimitWindow>> countLimit(postgres::Pool& pool,
                                                      std::string_view limiter,
                                                      std::string_view key,
                                                      std::chrono::milliseconds window) {
    postgres::Params p;
    // Added in placeholder order: $1 the digest, $2 the window in milliseconds, $3 the prune
    // limit.
    p.add(limitKey(limiter, key));
    p.add(static_cast<std::int64_t>(window.count()));
    p.add(kLimitPruneBatch);
    auto rows = co_await pool.exec(kCount, p);
    if (!rows) co_return base::wrap("count limit", rows.error());
    auto w = windowOf(*rows);
    if (!w) co_return base::wrap("count limit", w.error());
    co_return *w;
}

asio::awaitable<base::Result<LimitWindow>> readLimit(postgres::Pool& pool,
                                                     std::string_view limiter,
                                                     std::string_view key) {
    postgres::Params p;
    p.add(limitKey(limiter, key));
    auto rows = co_await pool.exec(kRead, p);
    if (!rows) co_return base::wrap("read limit", rows.error());
    auto w = windowOf(*rows);
    if (!w) co_return base::wrap("read limit", w.error());
    co_return *w;
}

}  // namespace wgk::store
