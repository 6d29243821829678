#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "postgres/tx.hpp"
#include "store/entity_store.hpp"
#include "store/notifications.hpp"
#include "store/testing/store_fixture.hpp"
#include "sync/apply.hpp"
#include "sync/changes.hpp"
#include "sync/request.hpp"
#include "sync/timestamps.hpp"

namespace wgk::sync::testing {

/// The store fixture with helpers to apply sync requests and read back the whole state.
class SyncFixture : public store::testing::StoreFixture {
protected:
    /// Every row of the entity tables and the notifications (without their random ids and the
    /// server's clock), one line per row in a fixed order: two databases in the same state give
    /// the same text.
    std::string dumpState() {
        std::string out;
        const char* const queries[] = {
            "SELECT coalesce(string_agg(concat_ws('|', id, name, createdat, updatedat, "
            "isdeleted), E'\\n' ORDER BY id COLLATE \"C\"), '') FROM lists",
            "SELECT coalesce(string_agg(concat_ws('|', id, name, fieldtype, "
            "coalesce(fieldoptions, '<null>'), alignment, listid, \"order\", createdat, updatedat, "
            "isdeleted), E'\\n' ORDER BY id COLLATE \"C\"), '') FROM fields",
            "SELECT coalesce(string_agg(concat_ws('|', id, listid, createdat, updatedat, "
            "isdeleted), E'\\n' ORDER BY id COLLATE \"C\"), '') FROM items",
            "SELECT coalesce(string_agg(concat_ws('|', id, itemid, fieldid, "
            "coalesce(value, '<null>'), updatedat), E'\\n' ORDER BY id COLLATE \"C\"), '') FROM "
            "item_values",
            "SELECT coalesce(string_agg(t, E'\\n' ORDER BY t COLLATE \"C\"), '') FROM (SELECT "
            "concat_ws('|', coalesce(deviceidorigin, '<null>'), eventtype, entitytype, "
            "coalesce(entityid, '<null>'), coalesce(listid, '<null>')) AS t FROM "
            "notifications) n",
        };
        for (const char* q : queries) {
            out += column(q);
            out += "\n--\n";
        }
        return out;
    }

    /// Applies req through the server's set-based path in one transaction; the orphans, or
    /// nullopt when the transaction failed (then *error holds why). *lost receives the ids of
    /// the uploaded records that did not win.
    std::optional<std::vector<OrphanValue>> applySetBased(const SyncBatch& batch,
                                                          const SyncRequest& req,
                                                          std::string* error = nullptr,
                                                          LostIds* lost = nullptr) {
        std::vector<OrphanValue> orphans;
        const postgres::TxCallback cb =
            [&](postgres::Tx& tx) -> asio::awaitable<base::Result<void>> {
            if (lost) *lost = {};
            auto r = co_await applySyncRequest(tx, batch, req, nullptr, lost);
            if (!r) co_return r.error();
            orphans = std::move(*r);
            co_return base::Result<void>{};
        };
        auto r = run(postgres::WithTx(&pool(), cb));
        if (!r) {
            if (error) *error = r.error().message();
            return std::nullopt;
        }
        return orphans;
    }

    /// The reply body the server builds after a commit, with serverTimestamp 0.
    std::string replyOf(std::optional<std::int64_t> since,
                        const std::vector<OrphanValue>& orphans,
                        const LostIds& lost = {}) {
        ReplyBuilder reply;
        reply.writer().beginObject();
        auto r = run(changesSince(pool(), since, lost, reply));
        EXPECT_TRUE(r) << r.error().message();
        finishSyncReply(reply, orphans, 0);
        return reply.finish();
    }

    // The reply as the store's own reads and record writers make it.
    std::string storeReply(std::optional<std::int64_t> since,
                           const std::vector<OrphanValue>& orphans) {
        auto lists = run(store::queryLists(pool(), true, since));
        auto fields = run(store::queryFields(pool(), true, since, ""));
        auto items = run(store::queryItems(pool(), true, since, ""));
        auto values = run(store::queryValues(pool(), since, ""));
        EXPECT_TRUE(lists && fields && items && values);
        if (!lists || !fields || !items || !values) return "read failed";
        json::Writer w;
        w.beginObject();
        w.key("lists");
        store::writeJsonValue(w, *lists);
        w.key("fields");
        store::writeJsonValue(w, *fields);
        w.key("items");
        store::writeJsonValue(w, *items);
        w.key("itemValues");
        store::writeJsonValue(w, *values);
        w.key("orphanItemValues");
        w.beginArray();
        for (const auto& o : orphans) writeJsonValue(w, o);
        w.endArray();
        w.key("serverTimestamp");
        w.integer(0);
        w.endObject();
        return w.take();
    }
};

}  // namespace wgk::sync::testing
