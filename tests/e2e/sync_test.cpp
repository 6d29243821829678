/*
 * Exercises POST /api/sync on a real server and checks the replies, the rows left in the database,
 * the notifications and the log. The Sync fixture gives each test its own server and database,
 * with sync() for requests, exec() to plant rows without going through the server and scalar() to
 * read them back. HeldSync keeps a request open halfway so that slot limits can be observed
 * through the metrics page. The last test starts its own server because it needs another skew
 * setting.
 */
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_client.hpp"
#include "base/testing/wait.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// A sync whose body arrives in two parts, so that it holds its slot until the test lets it
// finish.
class HeldSync {
public:
    // Sends the head and the first body byte, while Content-Length promises all of it. An empty
    // body makes a complete request instead, with Content-Length 0.
    HeldSync(int port, const std::string& token, const std::string& body) : body_(body) {
        fd_ = connectLoopback(port);
        if (fd_ < 0) throw std::runtime_error("connect failed");
        const std::string head = "POST /api/sync HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                 token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body_.substr(0, 1);
        send(head);
    }
    ~HeldSync() { ::close(fd_); }

    /// Sends the rest of the body and reads the reply until the server closes.
    std::string finish() {
        // substr(1) throws on an empty body, so finish is for requests that hold something back.
        // Call it once: a second call would send the bytes again.
        send(body_.substr(1));
        std::string reply;
        char buf[4096];
        // The request asked for Connection: close, so the end of the stream marks the end of the
        // reply. An error ends the loop too, and what arrived so far is returned.
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        return reply;
    }

private:
    void send(const std::string& data) {
        std::size_t off = 0;
        // A socket may take only part of the data, so the offset advances by what went out.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
        // test.
        while (off < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<std::size_t>(n);
        }
    }

    int fd_;
    std::string body_;
};

class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        // The metrics page shows the sync slots at work.
        server_ = std::make_unique<RunningServer>(
            std::map<std::string, std::string>{{"METRICS_TOKEN", kMetricsToken}});
        api_ = std::make_unique<ApiClient>(*server_, kToken);
    }

    HttpReply sync(const std::string& body, std::vector<std::string> headers = {}) {
        return api_->call("POST", "/api/sync", body, std::move(headers));
    }
    std::string scalar(const std::string& sql) { return server_->db().scalar(sql); }
    void exec(const std::string& sql) { server_->db().exec(sql); }

    static std::vector<std::string> ids(const value& reply, const char* member) {
        std::vector<std::string> out;
        for (const auto& r : reply.at(member).as_array()) {
            out.emplace_back(r.at("id").as_string());
        }
        return out;
    }

    static constexpr const char* kToken = "sync-device-token";
    std::unique_ptr<RunningServer> server_;
    std::unique_ptr<ApiClient> api_;
};

TEST_F(Sync, FirstSyncReturnsEverythingDeletedRowsIncluded) {
    // Lists, fields and items each get one live row and one deleted row with the later updatedAt,
    // and the single value is NULL.
    exec(
        "INSERT INTO lists VALUES ('l1', 'Live', 1, 100, 0), ('l2', 'Gone', 1, 200, 1);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat, "
        "isdeleted) VALUES ('f1', 'F', 'TEXT', 'l1', 1, 1, 5, 0), ('f2', 'G', 'TEXT', 'l2', 0, "
        "1, 6, 1);"
        "INSERT INTO items VALUES ('i1', 'l1', 1, 7, 0), ('i2', 'l2', 1, 8, 1);"
        "INSERT INTO item_values VALUES ('v1', 'i1', 'f1', NULL, 9)");
    const auto before = std::chrono::system_clock::now();
    // A missing, null or zero timestamp must all mean a first sync.
    for (const char* body : {"{}", R"({"lastSyncTimestamp":null})", R"({"lastSyncTimestamp":0})"}) {
        SCOPED_TRACE(body);
        const auto r = sync(body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const value v = ApiClient::json(r);
        // The later updatedAt comes first: 200 before 100 here, 6 before 5 for fields and 8 before
        // 7 for items.
        EXPECT_EQ(ids(v, "lists"), (std::vector<std::string>{"l2", "l1"}));
        EXPECT_EQ(ids(v, "fields"), (std::vector<std::string>{"f2", "f1"}));
        EXPECT_EQ(ids(v, "items"), (std::vector<std::string>{"i2", "i1"}));
        // The NULL stored above reaches the client as an empty string.
        EXPECT_EQ(serialize(v.at("itemValues")),
                  R"([{"id":"v1","itemId":"i1","fieldId":"f1","value":"","updatedAt":9}])");
        EXPECT_EQ(serialize(v.at("orphanItemValues")), "[]");
        EXPECT_EQ(v.at("lists").as_array()[0].at("isDeleted"), true);
        // A safe point the server may have taken up to 50 ms before the request.
        const auto server = v.at("serverTimestamp").as_int64();
        EXPECT_GE(server,
                  std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch())
                          .count() -
                      1000);
    }
    EXPECT_EQ(server_->process().out().find("[SYNC] Received"), std::string::npos);
}

TEST_F(Sync, LastWriteWinsWithTiesGoingToTheLaterSync) {
    const std::string t = "1700000000000";
    auto put = [&](const std::string& name, const std::string& at, const std::string& device) {
        return sync(R"({"lastSyncTimestamp":1,"lists":[{"id":"l1","name":")" + name +
                        R"(","createdAt":)" + at + R"(,"updatedAt":)" + at + "}]}",
                    {"X-Device-Id: " + device});
    };
    ASSERT_EQ(put("first", t, "dev-a").status, 200);
    // Same updatedAt as the stored row, from another device: the row that arrives second replaces
    // it.
    ASSERT_EQ(put("tie", t, "dev-b").status, 200);
    EXPECT_EQ(scalar("SELECT name FROM lists WHERE id = 'l1'"), "tie");
    // One millisecond older than the stored row. Losing is not an error: the reply is still 200
    // and the name stays.
    const auto older = put("older", "1699999999999", "dev-a");
    ASSERT_EQ(older.status, 200);
    EXPECT_EQ(scalar("SELECT name FROM lists WHERE id = 'l1'"), "tie");
    // One notification per applied write: the losing one has none. Not a first sync, so
    // even the insert counts as "updated".
    EXPECT_EQ(scalar("SELECT string_agg(deviceidorigin || ':' || eventtype, ',' ORDER BY "
                     "deviceidorigin) FROM notifications"),
              "dev-a:updated,dev-b:updated");
    EXPECT_NE(server_->process().out().find("[SYNC] Received lists=1 fields=0 items=0 values=0\n"),
              std::string::npos);
}

TEST_F(Sync, ADeletedListCascadesWithItsTime) {
    // l2 and its rows are a control group that the cascade must leave alone. f1 carries an
    // updatedAt far beyond the deletion time.
    exec(
        "INSERT INTO lists VALUES ('l1', 'L', 1, 100, 0), ('l2', 'Other', 1, 100, 0);"
        "INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat, "
        "isdeleted) VALUES ('f1', 'F', 'TEXT', 'l1', 0, 1, 900000000000000, 0), "
        "('f2', 'G', 'TEXT', 'l2', 0, 1, 100, 0);"
        "INSERT INTO items VALUES ('i1', 'l1', 1, 100, 0), ('i2', 'l2', 1, 100, 0);"
        "INSERT INTO item_values VALUES ('v1', 'i1', 'f1', 'x', 100), ('v2', 'i2', 'f2', 'y', "
        "100);"
        // Written long before the device's last sync, so only the cascade sends them again.
        "UPDATE lists SET writtenat = 0; UPDATE fields SET writtenat = 0;"
        "UPDATE items SET writtenat = 0; UPDATE item_values SET writtenat = 0");
    const std::string at = "1700000000000";
    // lastSyncTimestamp equals the deletion time. The request names only l1, so any change to f1
    // and i1 comes from the server.
    const auto r = sync(R"({"lastSyncTimestamp":)" + at +
                        R"(,"lists":[{"id":"l1","name":"L","createdAt":1,"updatedAt":)" + at +
                        R"(,"isDeleted":true}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The cascade marks a field that was newer deleted too, but keeps its later version.
    EXPECT_EQ(scalar("SELECT string_agg(id || ':' || isdeleted || ':' || updatedat, ',' ORDER BY "
                     "id) FROM (SELECT id, isdeleted, updatedat FROM fields UNION ALL SELECT id, "
                     "isdeleted, updatedat FROM items) x"),
              "f1:1:900000000000000,f2:0:100,i1:1:" + at + ",i2:0:100");
    // Values stay, hidden with their item, for a revival.
    EXPECT_EQ(scalar("SELECT string_agg(id, ',' ORDER BY id) FROM item_values"), "v1,v2");
    // f1 and i1 were not in the request, yet they are returned as changes, so the device learns of
    // them; l2 and its rows are absent.
    const value v = ApiClient::json(r);
    EXPECT_EQ(ids(v, "lists"), std::vector<std::string>{"l1"});
    EXPECT_EQ(ids(v, "fields"), std::vector<std::string>{"f1"});
    EXPECT_EQ(ids(v, "items"), std::vector<std::string>{"i1"});
    // One notification for the list stands for the whole cascade.
    EXPECT_EQ(scalar("SELECT string_agg(eventtype || ':' || entitytype, ',') FROM notifications"),
              "deleted:list");
}

TEST_F(Sync, AFieldOfAMissingListFailsTheWholeSync) {
    // The list and the item are fine by themselves; only the field points to a list that does not
    // exist.
    const auto r = sync(R"({"lists":[{"id":"l1","name":"L"}],
        "fields":[{"id":"f1","name":"F","listId":"nowhere"}],
        "items":[{"id":"i1","listId":"l1"}]})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(ApiClient::errorText(r), "Sync failed");
    for (const char* table : {"lists", "fields", "items", "notifications"}) {
        EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + table), "0") << table;
    }
    EXPECT_TRUE(server_->process().waitForOutput("[SYNC] Failed: ", std::chrono::seconds(5)));
}

TEST_F(Sync, TheHeaderDeviceIdTagsNotificationsAndPollsSkipThem) {
    // The device id comes twice: the header must win over the body, with its surrounding spaces
    // trimmed. v1 names an item and a field that do not exist; unlike a field without a list, it
    // is reported as an orphan and the sync goes through.
    const auto r = sync(R"({"deviceId":"body-dev","lists":[{"id":"l1","name":"L"}],
        "itemValues":[{"id":"v1","itemId":"i1","fieldId":"missing"}]})",
                        {"X-Device-Id:  phone-1 "});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(serialize(ApiClient::json(r).at("orphanItemValues")),
              R"([{"id":"v1","itemId":"i1","fieldId":"missing","reason":"missingField"}])");
    // No lastSyncTimestamp was sent, so this is a first sync and the insert counts as "created".
    EXPECT_EQ(scalar("SELECT deviceidorigin || ':' || eventtype FROM notifications"),
              "phone-1:created");
    const auto other = api_->pollFor("/api/notifications/poll?since=0&deviceId=tablet", 1);
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_NE(other.body.find("\"deviceIdOrigin\":\"phone-1\""), std::string::npos) << other.body;
    // Asked once the event is visible, so that its absence means something.
    const auto own = api_->call("GET", "/api/notifications/poll?since=0&deviceId=phone-1");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.body.find("\"l1\""), std::string::npos) << own.body;
}

TEST_F(Sync, FourSyncsRunAtOnceAndTheFifthWaits) {
    const auto waitForGauge = [&](const char* gauge, double want, const char* what) {
        // metric returns nullopt when the page cannot be read; that compares unequal to want and
        // the poll goes on.
        return base::testing::waitUntil(
            [&] { return server_->metric(gauge) == want; }, std::chrono::seconds(10), what);
    };
    const std::string body = R"({"lists":[{"id":"held","name":"H"}]})";
    // Waits for the gauge to show four busy slots before returning; otherwise a later request
    // could take a slot ahead of one of these and the checks on waiting would depend on chance.
    auto holdFour = [&] {
        std::vector<std::unique_ptr<HeldSync>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<HeldSync>(server_->port(), kToken, body));
        }
        EXPECT_TRUE(waitForGauge("wgk_sync_slots_busy", 4, "all four syncs to take a slot"));
        return held;
    };
    auto held = holdFour();

    // A waiter whose client leaves before a slot frees gives up its place (with an empty
    // body the server sees the client go at once) and takes no slot.
    {
        HeldSync leaving(server_->port(), kToken, "");
        // The wait must be seen before the block ends and closes the socket, or the gauge reading
        // 0 afterwards would prove nothing.
        EXPECT_TRUE(waitForGauge("wgk_sync_slot_waiters", 1, "a sync waiting for a slot"));
    }
    EXPECT_TRUE(waitForGauge("wgk_sync_slot_waiters", 0, "the sync whose client left to go"));
    auto fifth = std::async(std::launch::async, [&] { return sync("{}"); });
    EXPECT_TRUE(waitForGauge("wgk_sync_slot_waiters", 1, "the fifth sync waiting for a slot"));
    EXPECT_EQ(fifth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(server_->metric("wgk_sync_slots_busy"), 4.0);
    // Finishing one held sync frees one slot, which is what the fifth needs; the other three are
    // still held when it is answered.
    const std::string first = held[0]->finish();
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
    ASSERT_EQ(fifth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fifth.get().status, 200);
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_EQ(held[i]->finish().rfind("HTTP/1.1 200", 0), 0u);
    }

    // Still exactly four slots afterwards.
    held = holdFour();
    auto again = std::async(std::launch::async, [&] { return sync("{}"); });
    // A slot lost or gained earlier would show here: the gauge would count two waiters or none.
    EXPECT_TRUE(waitForGauge("wgk_sync_slot_waiters", 1, "a fifth sync waiting again"));
    EXPECT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (auto& h : held) h->finish();
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get().status, 200);
}

TEST_F(Sync, BodiesOverFiftyMebibytesAreRefused) {
    // Only the head is sent. 50 * 1024 * 1024 is 52428800, so the announced length is one byte
    // over, and the refusal has to come from Content-Length alone.
    const std::string head =
        std::string("POST /api/sync HTTP/1.1\r\nHost: t\r\nAuthorization: ") + "Bearer " + kToken +
        "\r\nContent-Type: application/json\r\nContent-Length: 52428801\r\n\r\n";
    const std::string reply = rawExchange(server_->port(), head, std::chrono::seconds(10));
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find("Request body too large"), std::string::npos) << reply;

    // A number is no boolean here: the request is refused as a whole and l1 is not stored.
    const auto bad = sync(R"({"lists":[{"id":"l1","isDeleted":1}]})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(ApiClient::errorText(bad), "Invalid sync request");
    EXPECT_EQ(scalar("SELECT count(*) FROM lists"), "0");
}

// Syncs lock the rows they change while REST writes change the same rows and insert values
// under them: every request succeeds, none is picked as a deadlock victim and left failed.
TEST_F(Sync, RestWritesAndSyncsOnTheSameRowsAtOnceAllSucceed) {
    // 8 items with 4 fields give 32 values, V0-0 to V7-3, few enough for the workers to keep
    // meeting on the same rows.
    constexpr int kItems = 8;
    constexpr int kFields = 4;
    const auto itemId = [](int i) { return "I" + std::to_string(i); };
    const auto fieldId = [](int f) { return "F" + std::to_string(f); };
    // Builds one body that writes every field, item and value, stamped with the given time. The
    // list keeps updatedAt 1 throughout.
    const auto syncBody = [&](std::int64_t at) {
        std::string items, values;
        for (int i = 0; i < kItems; ++i) {
            items += std::string(i ? "," : "") + R"({"id":")" + itemId(i) +
                     R"(","listId":"L","createdAt":1,"updatedAt":)" + std::to_string(at) + "}";
            for (int f = 0; f < kFields; ++f) {
                values += std::string(values.empty() ? "" : ",") + R"({"id":"V)" +
                          std::to_string(i) + "-" + std::to_string(f) + R"(","itemId":")" +
                          itemId(i) + R"(","fieldId":")" + fieldId(f) +
                          R"(","value":"s","updatedAt":)" + std::to_string(at) + "}";
            }
        }
        std::string fields;
        for (int f = 0; f < kFields; ++f) {
            fields +=
                std::string(f ? "," : "") + R"({"id":")" + fieldId(f) +
                R"(","name":"f","fieldType":"TEXT","listId":"L","order":0,"createdAt":1,"updatedAt":)" +
                std::to_string(at) + "}";
        }
        return R"({"lists":[{"id":"L","name":"l","createdAt":1,"updatedAt":1}],"fields":[)" +
               fields + R"(],"items":[)" + items + R"(],"itemValues":[)" + values + "]}";
    };
    // Creates the rows first, so that the workers contend for existing rows and REST writes find
    // their items and fields.
    ASSERT_EQ(sync(syncBody(2)).status, 200);

    std::vector<std::future<std::vector<std::string>>> workers;
    for (int w = 0; w < 3; ++w) {
        // w is copied because the loop changes it while the thread runs. Failures are returned as
        // text and checked on the main thread, so one bad reply does not stop the worker.
        workers.push_back(std::async(std::launch::async, [&, w] {
            std::vector<std::string> failures;
            for (int round = 0; round < 15; ++round) {
                // Times are distinct across workers: round 0 gives 1000, 1001 and 1002, and the
                // last is 1000 + 14 * 3 + 2 = 1044, below the 2000 and up that the REST writes
                // use.
                const auto r = sync(syncBody(1000 + round * 3 + w));
                if (r.status != 200) failures.push_back("sync " + std::to_string(r.status));
            }
            return failures;
        }));
        workers.push_back(std::async(std::launch::async, [&, w] {
            std::vector<std::string> failures;
            for (int round = 0; round < 40; ++round) {
                // The worker number shifts the item, so the REST workers write under different
                // items in the same round. With w 2 and round 9, i is 11 % 8 = 3 and f is 1, and
                // the odd round picks the synced value V3-1; round 8 uses the new id R2-8.
                const int i = (round + w) % kItems;
                const int f = round % kFields;
                // A new value under the item as well as the synced ones.
                const std::string id = round % 2
                                           ? "V" + std::to_string(i) + "-" + std::to_string(f)
                                           : "R" + std::to_string(w) + "-" + std::to_string(round);
                const auto v = api_->call("POST",
                                          "/api/items/values",
                                          R"({"id":")" + id + R"(","itemId":")" + itemId(i) +
                                              R"(","fieldId":")" + fieldId(f) +
                                              R"(","value":"r","updatedAt":)" +
                                              std::to_string(2000 + round) + "}");
                if (v.status != 200) failures.push_back("value " + std::to_string(v.status));
                // Touches the neighbour of the item just written under, so each round hits two
                // items, such as 3 and then 4, or 7 and then 0.
                const auto t = api_->call("PUT", "/api/items/" + itemId((i + 1) % kItems));
                if (t.status != 200) failures.push_back("touch " + std::to_string(t.status));
            }
            return failures;
        }));
    }
    for (auto& w : workers) EXPECT_EQ(w.get(), std::vector<std::string>{});
    EXPECT_EQ(server_->process().out().find("[SYNC] Failed"), std::string::npos)
        << server_->process().out();
}

// The skew setting reaches the sync route: a time within it is kept, a later one is cut to
// it, for lists as for values.
TEST(SyncSkew, TimesWithinTheSettingAreKeptAndLaterOnesCutToIt) {
    RunningServer server(std::map<std::string, std::string>{{"SYNC_MAX_FUTURE_SKEW_MS", "60000"}});
    ApiClient api(server, "skew-device-token");
    const auto millis = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const long long before = millis();
    // 30 s ahead lies inside the 60 s setting and 120 s ahead outside it, with about half a minute
    // or more to spare for a slow request.
    const std::string within = std::to_string(before + 30'000);
    const std::string beyond = std::to_string(before + 120'000);
    const auto r = api.call(
        "POST",
        "/api/sync",
        R"({"lastSyncTimestamp":1,"lists":[{"id":"near","name":"n","createdAt":)" + within +
            R"(,"updatedAt":)" + within + R"(},{"id":"far","name":"f","createdAt":)" + beyond +
            R"(,"updatedAt":)" + beyond +
            R"(}],"fields":[{"id":"f1","name":"F","fieldType":"TEXT","listId":"near",)"
            R"("order":0,"createdAt":1,"updatedAt":1}],"items":[{"id":"i1","listId":"near",)"
            R"("createdAt":1,"updatedAt":1}],"itemValues":[{"id":"v1","itemId":"i1",)"
            R"("fieldId":"f1","value":"x","updatedAt":)" +
            beyond + "}]}");
    const long long after = millis();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(server.db().scalar("SELECT updatedat FROM lists WHERE id = 'near'"), within);
    for (const char* sql : {"SELECT createdat FROM lists WHERE id = 'far'",
                            "SELECT updatedat FROM lists WHERE id = 'far'",
                            "SELECT updatedat FROM item_values WHERE id = 'v1'"}) {
        SCOPED_TRACE(sql);
        const long long stored = std::stoll(server.db().scalar(sql));
        // The cut time is the server's now plus 60 s, and that now lies between before and after.
        // With 1000000 and 1000200 it must fall from 1060000 to 1060200, well below the 1120000
        // that was sent.
        EXPECT_GE(stored, before + 60'000);
        EXPECT_LE(stored, after + 60'000);
    }
}

}  // namespace
}  // namespace wgk::testing
