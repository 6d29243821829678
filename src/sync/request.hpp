#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/kinds.hpp"

namespace wgk::sync {

// The records of a sync request. Their strings are views into the request body or into the
// request's own arena (for strings the decoder had to change), so a request of many megabytes
// is never copied a second time. Times are the raw Timestamp values as sent.

using SyncList = store::BasicList<std::string_view, std::int64_t>;
using SyncField = store::BasicField<std::string_view, std::int64_t>;
using SyncItem = store::BasicItem<std::string_view, std::int64_t>;
using SyncValue = store::BasicItemValue<std::string_view, std::int64_t>;

/// One decoded sync body. Holds views into the body it was decoded from, which must outlive
/// it; not copyable, so the views into its arena stay valid.
struct SyncRequest {
    SyncRequest() = default;
    SyncRequest(const SyncRequest&) = delete;
    SyncRequest& operator=(const SyncRequest&) = delete;

    std::int64_t lastSyncTimestamp = 0;
    std::vector<SyncList> lists;
    std::vector<SyncField> fields;
    std::vector<SyncItem> items;
    std::vector<SyncValue> itemValues;
    std::string_view deviceId;

    /// Strings that are not verbatim in the body (escapes, replaced invalid UTF-8). A deque
    /// never moves its elements, so views into them stay valid as it grows.
    std::deque<std::string> arena;

    bool hasRecords() const {
        return !lists.empty() || !fields.empty() || !items.empty() || !itemValues.empty();
    }
};

/// Decodes the first JSON value of body into out by the project's decoding rules (keys match
/// ignoring letter case, an exact match preferred; the later of two equal keys wins; null
/// keeps a member as it was and reads as 0 for a time; strict types; lenient timestamps). A
/// null element of a record array is a record with every member empty. Reads the body in one
/// pass straight into the records, without an intermediate document. A string holding U+0000
/// is refused: the database cannot store it. Errors have Errc::kInvalid.
base::Result<void> decodeSyncRequest(std::string_view body, SyncRequest& out);

}  // namespace wgk::sync
