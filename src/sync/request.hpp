#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/kinds.hpp"

namespace wgk::sync {

// The records of a sync request. Their strings are views into the request's own arena, so the
// body can be decoded as it arrives and never held whole. Times are the raw Timestamp values as
// sent.

using SyncList = store::BasicList<std::string_view, std::int64_t>;
using SyncField = store::BasicField<std::string_view, std::int64_t>;
using SyncItem = store::BasicItem<std::string_view, std::int64_t>;
using SyncValue = store::BasicItemValue<std::string_view, std::int64_t>;

/// Strings packed end to end in large blocks: one allocation per block rather than per string,
/// and a block never moves, so views into it stay valid as the arena grows.
class TextArena {
public:
    std::string_view store(std::string_view s);
    /// Whether v lies in one of the blocks.
    bool holds(std::string_view v) const;

private:
    static constexpr std::size_t kFirstBlockBytes = 4 * 1024;
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::size_t> sizes_;  // of each block
    std::size_t used_ = 0;            // of the last block
};

/// One decoded sync body. Not copyable, so the views into its arena stay valid.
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

    TextArena arena;

    bool hasRecords() const {
        return !lists.empty() || !fields.empty() || !items.empty() || !itemValues.empty();
    }
};

/// Decodes the first JSON value of a body by the project's decoding rules (keys match ignoring
/// letter case, an exact match preferred; the later of two equal keys wins; null keeps a member
/// as it was and reads as 0 for a time; strict types; lenient timestamps). A null element of a
/// record array is a record with every member empty. The body comes a piece at a time, straight
/// into the records, without an intermediate document; what follows the first value is not
/// looked at. A string holding U+0000 is refused: the database cannot store it. Errors have
/// Errc::kInvalid.
class SyncDecoder {
public:
    /// `expectedBytes`, the body's announced length or 0, sizes the record arrays up front.
    SyncDecoder(SyncRequest& out, std::size_t expectedBytes);
    ~SyncDecoder();
    SyncDecoder(const SyncDecoder&) = delete;
    SyncDecoder& operator=(const SyncDecoder&) = delete;

    /// The next piece of the body; it need not outlive the call. Pieces after an error or after
    /// the first value are ignored.
    void feed(std::string_view piece);
    /// The outcome, once the body has ended.
    base::Result<void> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A whole body through SyncDecoder.
base::Result<void> decodeSyncRequest(std::string_view body, SyncRequest& out);

}  // namespace wgk::sync
