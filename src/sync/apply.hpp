#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "json/writer.hpp"
#include "postgres/tx.hpp"
#include "store/batch_writer.hpp"
#include "sync/request.hpp"

namespace wgk::sync {

/// The context of one sync request.
struct SyncBatch {
    /// The server clock in Unix milliseconds, read once after the body was decoded.
    std::int64_t now = 0;
    /// The device's normalised last sync time is 0: applied live records are "created".
    bool initialSync = false;
    /// The origin of the notifications; empty for none.
    std::string deviceID;
    /// Writes of at least this many rows go through COPY (see store::kCopyFromRows).
    std::size_t copyFromRows = store::kCopyFromRows;
    /// How far past now a device time may lie (see normalizeTimestamp).
    std::int64_t maxFutureSkewMs = 0;
};

/// A value of the request that was not placed ("missingField" or "failedCreateStubItem").
struct OrphanValue {
    std::string id;
    std::string itemId;
    std::string fieldId;
    std::string reason;

    friend bool operator==(const OrphanValue&, const OrphanValue&) = default;
};

void writeJsonValue(json::Writer& w, const OrphanValue& o);

/// The ids, by kind, of uploaded records that lost last-write-wins (an equal or newer version
/// was stored, or a value id belongs to another item or field): the device gets the stored row.
struct LostIds {
    std::vector<std::string> lists, fields, items, values;
};

/// Applies lists, fields, items and values of `req`, in that order and each in request order,
/// inside tx with the same outcome as upserting them one by one with last-write-wins,
/// cascading every applied deletion and recording a notification for every applied record.
/// The work is set-based: a few statements per kind of record, whatever the record count
/// (very large requests are split into runs of bounded size). Rows the request names are
/// locked until tx ends. Returns the values that could not be placed, in request order. The
/// first database error is returned and should roll tx back; failed notifications are only
/// logged. `appliedRecords`, when given, receives how many records won last-write-wins, and
/// `lost` the ids of those that lost.
asio::awaitable<base::Result<std::vector<OrphanValue>>> applySyncRequest(
    postgres::Tx& tx,
    const SyncBatch& batch,
    const SyncRequest& req,
    std::size_t* appliedRecords = nullptr,
    LostIds* lost = nullptr);

}  // namespace wgk::sync
