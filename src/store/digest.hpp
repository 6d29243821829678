#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/pool.hpp"

struct evp_md_ctx_st;

// A list's digest: what a device compares its copy of the list with. It covers every row a
// first sync sends that belongs to the list, deleted ones included: the list, its fields, its
// items and the values of its items. Each row is one line, "<kind>\t<canonical JSON>\n", the
// JSON being the row's object in the sync reply in canonical form (json/canonical.hpp); lines
// go by kind (list, field, item, value), then by id in byte order. The digest is the lower-case
// hex SHA-256 of the lines.

namespace wgk::store {

struct ListDigest {
    std::string listId;
    bool found = false;     // the list row exists (deleted or not)
    std::int64_t rows = 0;  // lines hashed
    std::string digest;     // empty when not found
};

/// One digest per id of listIds, in that order (a repeated id is answered in each place), all
/// read from one snapshot in a few statements; rows are hashed as they arrive, a page at a time.
asio::awaitable<base::Result<std::vector<ListDigest>>> digestLists(
    postgres::Pool& pool, std::span<const std::string> listIds);

/// Feeds digest lines to SHA-256.
class DigestHash {
public:
    DigestHash();

    /// Appends the line of one row: `kind` is "list", "field", "item" or "value", rowJson the
    /// row's object as the sync reply writes it.
    base::Result<void> addRow(std::string_view kind, std::string_view rowJson);
    std::int64_t rows() const { return rows_; }
    /// The hex digest of the lines added so far; the hash is spent afterwards.
    base::Result<std::string> finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
    std::string line_;
    std::int64_t rows_ = 0;
    bool ok_ = true;
};

}  // namespace wgk::store
