#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "json/writer.hpp"
#include "postgres/pool.hpp"
#include "sync/apply.hpp"

namespace wgk::sync {

/// Builds a reply body in pieces, so that a reply of many megabytes is never held twice (a
/// growing string would copy itself at every doubling).
class ReplyBuilder {
public:
    json::Writer& writer() { return w_; }
    /// Sets what was written so far aside once it has grown past a piece's size.
    void settle();
    /// The whole body, with spare room for the line break that jsonResponse appends.
    std::string finish();

private:
    json::Writer w_;
    std::vector<std::string> pieces_;
    std::size_t total_ = 0;
};

/// Writes the members "lists", "fields", "items" and "itemValues" (inside an object the
/// caller opened) with every row that a device or the server wrote at or after `since`, and
/// every row of the lost ids (every row without `since`), deleted ones included: lists and
/// items newest first, fields by "order", values oldest first, ties by id. Rows stream from
/// the database in pages, straight into the reply. Returns the safe point taken before the
/// read: the "serverTimestamp" from which the device's next sync misses nothing.
asio::awaitable<base::Result<std::int64_t>> changesSince(postgres::Pool& pool,
                                                         std::optional<std::int64_t> since,
                                                         const LostIds& lost,
                                                         ReplyBuilder& out);

/// Writes "orphanItemValues" and "serverTimestamp" and closes the reply object.
void finishSyncReply(ReplyBuilder& out,
                     const std::vector<OrphanValue>& orphans,
                     std::int64_t serverTimestamp);

}  // namespace wgk::sync
