/*
 * Pins the JSON form of notification events, the shape of their ids and the log line for a failed
 * enqueue. The tests call the store's free functions directly and need no database. Expected texts
 * are compared whole, so a change in key order or spacing fails here too.
 */
#include "store/notifications.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace wgk::store {
namespace {

std::string toJson(const NotificationEvent& e) {
    json::Writer w;
    writeJsonValue(w, e);
    return w.take();
}

TEST(NotificationJson, LeavesOutEmptyOptionalKeys) {
    struct Case {
        const char* name;
        NotificationEvent event;
        std::string want;
    };
    // Members go in the order id, origin device, event type, entity type, entity id, list id,
    // time. The time 0 of the second case is still written, since only an empty text drops its
    // key.
    const Case cases[] = {
        {"all keys",
         {"n1", "dev", "created", "list", "l1", "l1", 42},
         R"({"id":"n1","deviceIdOrigin":"dev","eventType":"created","entityType":"list",)"
         R"("entityId":"l1","listId":"l1","createdAt":42})"},
        {"no origin, entity or list",
         {"n2", "", "deleted", "field", "", "", 0},
         R"({"id":"n2","eventType":"deleted","entityType":"field","createdAt":0})"},
        {"white space is not empty",
         {"n3", " ", "updated", "item", "i", "", 7},
         R"({"id":"n3","deviceIdOrigin":" ","eventType":"updated","entityType":"item",)"
         R"("entityId":"i","createdAt":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJson(c.event), c.want);
    }
    json::Writer w;
    writeJsonValue(w, std::vector<NotificationEvent>{});
    EXPECT_EQ(w.take(), "[]");
}

TEST(NotificationId, IsThirtyTwoLowercaseHexDigitsAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = notificationID();
        ASSERT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // A repeated id would not grow the set, so 100 draws must leave 100 entries.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(IgnoreNotificationError, LogsOnlyFailures) {
    ::testing::internal::CaptureStdout();
    // A success must print nothing: the captured text has to equal the failure's single line.
    ignoreNotificationError(base::Result<void>{});
    ignoreNotificationError(base::wrap("outer", base::makeError("boom")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[notifications] enqueue failed: outer: boom\n");
}

}  // namespace
}  // namespace wgk::store
