/*
 * Runs HTTP requests against a live server process and checks the replies together with the rows
 * they leave in the database. The fixture starts a server and a client for each test. The test
 * bodies then send requests through that client, or build a raw HTTP call where the Authorization
 * header itself is under test, and they use direct SQL to prepare state, inject failures and read
 * back results. Route tables run from top to bottom against one database, so a row may rely on
 * what earlier rows created or deleted. Several cases cover what deletions hide, which writes win,
 * what gets announced to other devices, and what survives a failing statement.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "api_client.hpp"

namespace wgk::testing {
namespace {

using boost::json::object;
using boost::json::value;

// Shared base of the tests. Its members are protected, so they are reachable from the test bodies,
// which gtest derives from this class, but not from free helpers such as checkAll.
class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        // The server has to exist first because the client is constructed from it.
        server_ = std::make_unique<RunningServer>();
        api_ = std::make_unique<ApiClient>(*server_);
    }

    // Sends a request with the client's own credentials; the token test that empties api_tokens
    // shows that a bearer token goes along. Tests that must omit or alter the Authorization header
    // use httpCall instead.
    HttpReply call(const std::string& method,
                   const std::string& path,
                   const std::string& body = "",
                   std::vector<std::string> headers = {}) {
        return api_->call(method, path, body, std::move(headers));
    }
    // Returns a single value as text, whatever the query selects, so numbers are compared with
    // strings such as "1" and plain columns can be read the same way.
    std::string count(const std::string& sql) { return server_->db().scalar(sql); }

    std::unique_ptr<RunningServer> server_;
    // Declared after server_, so it is destroyed first and does not outlive the server it was
    // built from.
    std::unique_ptr<ApiClient> api_;
};

// One row of a route table: the request and the answer it should get. path and body are
// std::string because some bodies are put together at run time, such as the 3 MiB one in
// ListRoutes.
struct Expect {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    long status;
    const char* message;  // the error envelope's text, or nullptr
};

// Sends the rows in order and compares status and error text. It uses EXPECT, so a failing row is
// reported and the rest still run, although later rows may then fail as a consequence. The request
// goes through a callback because Resources::call is protected and can't be called from here.
void checkAll(Resources& t,
              const std::vector<Expect>& cases,
              const std::function<HttpReply(const Expect&)>& send) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.method + " " + c.path);
        const auto r = send(c);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A null message marks a row whose body isn't checked here; comparing against it would
        // also build a string from a null pointer.
        if (c.message) {
            EXPECT_EQ(ApiClient::errorText(r), c.message);
        }
    }
    (void)t;
}

// Pins how the Authorization header is read: the scheme is case-sensitive, it must be followed by
// a space rather than a tab, and spaces around the token are ignored. A header that yields no
// token gets a different message from a token that isn't stored.
TEST_F(Resources, TokenGuardRefusesEverythingButAStoredToken) {
    struct Case {
        const char* name;
        const char* authorization;  // nullptr: no header
        long status;
        const char* message;
    };
    const Case cases[] = {
        {"no header", nullptr, 401, "No bearer token provided"},
        {"spaces only", "Bearer    ", 401, "No bearer token provided"},
        {"lower-case scheme", "bearer device-token-1", 401, "No bearer token provided"},
        {"tab", "Bearer\tdevice-token-1", 401, "No bearer token provided"},
        {"unknown token", "Bearer nope", 401, "Invalid API token"},
        {"padded known token", "Bearer   device-token-1  ", 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpCall call;
        call.url = server_->url("/api/lists");
        // Leaving the header out is a different case from sending an empty one, and a null pointer
        // must not reach the string concatenation.
        if (c.authorization)
            call.headers.push_back(std::string("Authorization: ") + c.authorization);
        const auto r = httpCall(call);
        EXPECT_EQ(r.status, c.status);
        if (c.message) {
            EXPECT_EQ(ApiClient::errorText(r), c.message);
        }
    }
    // A token owned by account 0 (issued while authentication was disabled) is valid.
    ApiClient zero(*server_, "owner-zero", 0);
    EXPECT_EQ(zero.call("GET", "/api/lists").status, 200);
}

// GET of one list checks the token in the same round trip as its read: nothing of the read
// may show through a refused token, and a revoked token is refused by the very next request.
TEST_F(Resources, ListReadSharesItsRoundTripWithTheTokenCheckButNotItsAnswer) {
    // An ASSERT, because the rows below that expect L1 to exist mean nothing without it.
    ASSERT_EQ(call("POST", "/api/lists", R"({"id":"L1","name":"n"})").status, 201);
    struct Case {
        const char* name;
        const char* authorization;  // nullptr: no header
        const char* path;
        long status;
        const char* message;
    };
    // The same three paths are tried with both kinds of token. With a valid one they give 200, 404
    // and 500; with an unknown one they all give the same 401, so the reply doesn't reveal whether
    // the list exists or whether its read failed.
    const Case cases[] = {
        {"no header, list exists", nullptr, "/api/lists/L1", 401, "No bearer token provided"},
        {"unknown token, list exists", "Bearer nope", "/api/lists/L1", 401, "Invalid API token"},
        {"unknown token, no list", "Bearer nope", "/api/lists/L2", 401, "Invalid API token"},
        {"unknown token, NUL in the id",
         "Bearer nope",
         "/api/lists/L%00",
         401,
         "Invalid API token"},
        {"valid token, no list", "Bearer device-token-1", "/api/lists/L2", 404, "List not found"},
        {"valid token, NUL in the id",
         "Bearer device-token-1",
         "/api/lists/L%00",
         500,
         "Failed to fetch list"},
        {"valid token", "Bearer device-token-1", "/api/lists/L1", 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpCall get;
        get.url = server_->url(c.path);
        if (c.authorization)
            get.headers.push_back(std::string("Authorization: ") + c.authorization);
        const auto r = httpCall(get);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.message) {
            EXPECT_EQ(ApiClient::errorText(r), c.message);
        } else {
            EXPECT_NE(r.body.find(R"("id":"L1")"), std::string::npos) << r.body;
        }
    }

    // The client's token was accepted by the POST above and the server keeps running, so the 401
    // shows that an earlier acceptance is not carried over once the row is gone.
    server_->db().exec("DELETE FROM api_tokens");
    const auto revoked = call("GET", "/api/lists/L1");
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(ApiClient::errorText(revoked), "Invalid API token");
}

TEST_F(Resources, TokenGuardAnswers500WhileTheDatabaseIsDownAndRecovers) {
    const auto& db = server_->db().name();
    // New connections are blocked before the open ones are terminated. In the opposite order the
    // server could reconnect between the two statements and the request below would succeed.
    server_->db().execAdmin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
    server_->db().execAdmin(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
    // The body is valid, so the generic 500 comes from the token check. A failure in the route
    // itself would read "Failed to create list".
    const auto down = call("POST", "/api/lists", R"({"id":"L1","name":"n"})");
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(ApiClient::errorText(down), "Internal server error");
    server_->db().execAdmin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
    // The refused POST left nothing behind, neither at the time nor as a delayed write once the
    // database came back. The request after it must succeed on the same server process, without a
    // restart.
    EXPECT_EQ(count("SELECT count(*) FROM lists"), "0");
    EXPECT_EQ(call("GET", "/api/lists").status, 200);
}

// Covers the list routes from creation to renaming after deletion, then the exact reply format,
// the sort order and the timestamps.
TEST_F(Resources, ListRoutes) {
    // Order matters. The refused rows try id L1 before "create" does, so its 201 also proves that
    // none of them stored a row. "create" uses the key "ID" and the string "5" for createdAt,
    // which shows that key case is ignored and numeric strings are accepted. After the deletion,
    // reading gives 404 while deleting or renaming still gives 200, because the row is kept and
    // marked.
    std::vector<Expect> cases = {
        {"empty collection", "GET", "/api/lists", "", 200, nullptr},
        {"missing name",
         "POST",
         "/api/lists",
         R"({"id":"L1"})",
         400,
         "List id and name are required"},
        {"empty id",
         "POST",
         "/api/lists",
         R"({"id":"","name":"n"})",
         400,
         "List id and name are required"},
        {"not JSON", "POST", "/api/lists", "nope", 400, "Invalid JSON body"},
        {"empty body", "POST", "/api/lists", "", 400, "Invalid JSON body"},
        {"NUL in the id",
         "POST",
         "/api/lists",
         R"({"id":"L1\u0000x","name":"n"})",
         500,
         "Failed to create list"},
        {"bool as number",
         "POST",
         "/api/lists",
         R"({"id":"L1","name":"n","isDeleted":1})",
         400,
         "Invalid JSON body"},
        {"too large",
         "POST",
         "/api/lists",
         R"({"id":"L1","name":")" + std::string(3 << 20, 'x') + "\"}",
         413,
         "Request body too large"},
        {"create",
         "POST",
         "/api/lists",
         R"({"ID":"L1","name":"Groceries","createdAt":"5","updatedAt":7})",
         201,
         nullptr},
        {"duplicate id",
         "POST",
         "/api/lists",
         R"({"id":"L1","name":"again"})",
         500,
         "Failed to create list"},
        {"read", "GET", "/api/lists/L1", "", 200, nullptr},
        {"read missing", "GET", "/api/lists/nope", "", 404, "List not found"},
        {"rename missing", "PUT", "/api/lists/nope", R"({"name":"x"})", 404, "List not found"},
        {"rename bad body", "PUT", "/api/lists/L1", "[", 400, "Invalid JSON body"},
        {"rename", "PUT", "/api/lists/L1", R"({"name":"Food"})", 200, nullptr},
        {"delete missing", "DELETE", "/api/lists/nope", "", 404, "List not found"},
        {"delete", "DELETE", "/api/lists/L1", "", 200, nullptr},
        {"read deleted", "GET", "/api/lists/L1", "", 404, "List not found"},
        {"delete again", "DELETE", "/api/lists/L1", "", 200, nullptr},
        {"rename deleted", "PUT", "/api/lists/L1", R"({"name":"Still"})", 200, nullptr},
    };
    checkAll(*this, cases, [&](const Expect& c) { return call(c.method, c.path, c.body); });

    // One body for several tolerances: a blank but non-empty name passes, an unknown key is
    // dropped, and text after the closing brace is ignored. The missing timestamps come back as 0.
    const auto created =
        call("POST",
             "/api/lists",
             R"({"id":"L2","name":"  ","isDeleted":true,"extra":{"a":[1]}} trailing)");
    ASSERT_EQ(created.status, 201);
    // Compares raw bytes, so the key order and the final newline are part of what is checked.
    EXPECT_EQ(created.body,
              R"({"id":"L2","name":"  ","createdAt":0,"updatedAt":0,"isDeleted":true})"
              "\n");
    // L1 was deleted in the table above. Renaming it does not revive it, and createdAt is still
    // the 5 that arrived as a string.
    const auto renamed =
        ApiClient::json(call("PUT", "/api/lists/L1", R"({"name":"<b>"})")).as_object();
    EXPECT_EQ(renamed.at("name"), "<b>");
    EXPECT_EQ(renamed.at("isDeleted"), true);
    EXPECT_EQ(renamed.at("createdAt"), 5);
    // The list was created with updatedAt 7, so a value this large can only have been set during a
    // rename.
    EXPECT_GT(renamed.at("updatedAt").as_int64(), 1700000000000);

    // L3 and L4 share updatedAt 10 but have names in reverse order, so the expected L3 before L4
    // rules out the name as tie-breaker. L5 with 20 comes first.
    call("POST", "/api/lists", R"({"id":"L3","name":"b","updatedAt":10})");
    call("POST", "/api/lists", R"({"id":"L4","name":"a","updatedAt":10})");
    call("POST", "/api/lists", R"({"id":"L5","name":"c","updatedAt":20})");
    const auto all = call("GET", "/api/lists");
    std::vector<std::string> ids;
    // Kept in a variable so that the array stays alive for the whole loop.
    const auto listed = ApiClient::json(all);
    for (const auto& v : listed.as_array()) ids.emplace_back(v.at("id").as_string());
    // L1 and L2 are missing because they are deleted. L1 carries the newest updatedAt of all, so
    // it would lead the result if deleted lists were returned.
    EXPECT_EQ(ids, (std::vector<std::string>{"L5", "L3", "L4"}));
    EXPECT_EQ(call("DELETE", "/api/lists/L5").body,
              R"({"message":"List deleted successfully"})"
              "\n");
}

// Builds one list with one field, one item and one value, so that each count below can be exactly
// 1.
TEST_F(Resources, ListDeletionCascadesInOneTransaction) {
    call("POST", "/api/lists", R"({"id":"L","name":"n"})");
    call("POST", "/api/fields", R"({"id":"F","listId":"L","name":"f"})");
    call("POST", "/api/items", R"({"id":"I","listId":"L"})");
    call("POST",
         "/api/items/values",
         R"({"id":"V","itemId":"I","fieldId":"F","value":"x","updatedAt":1})");
    ASSERT_EQ(call("DELETE", "/api/lists/L").status, 200);
    EXPECT_EQ(count("SELECT count(*) FROM fields WHERE isdeleted = 1"), "1");
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE isdeleted = 1"), "1");
    // The value stays for a revival, hidden with its item.
    EXPECT_EQ(count("SELECT count(*) FROM item_values"), "1");
    EXPECT_EQ(call("GET", "/api/items/I/values").body, "[]\n");
    // UNION ALL gathers the updatedat of the list, the field and the item, and a single distinct
    // value means that all three rows carry the same time.
    EXPECT_EQ(count("SELECT count(DISTINCT updatedat) FROM (SELECT updatedat FROM lists UNION ALL "
                    "SELECT updatedat FROM fields UNION ALL SELECT updatedat FROM items) t"),
              "1");
}

// Covers creation, defaults, ordering and full replacement of fields, then deletes both fields in
// turn to see when the items go too.
TEST_F(Resources, FieldRoutes) {
    call("POST", "/api/lists", R"({"id":"L","name":"n"})");
    // The two bad order values fail at different stages: 2.5 is refused while the body is read and
    // gives 400, while 3000000000 is a valid integer above the 32-bit maximum of 2147483647, so it
    // passes the parser and ends in the route's 500. The refused F1 rows must leave no row, or
    // "create" would hit a duplicate id.
    std::vector<Expect> cases = {
        {"missing name",
         "POST",
         "/api/fields",
         R"({"id":"F1","listId":"L"})",
         400,
         "Field id, listId, and name are required"},
        {"missing list row",
         "POST",
         "/api/fields",
         R"({"id":"F1","listId":"nope","name":"a"})",
         500,
         "Failed to create field"},
        {"order with fraction",
         "POST",
         "/api/fields",
         R"({"id":"F1","listId":"L","name":"a","order":2.5})",
         400,
         "Invalid JSON body"},
        {"order beyond 32 bits",
         "POST",
         "/api/fields",
         R"({"id":"F9","listId":"L","name":"a","order":3000000000})",
         500,
         "Failed to create field"},
        {"create",
         "POST",
         "/api/fields",
         R"({"id":"F1","listId":"L","name":"a","order":2})",
         201,
         nullptr},
        {"create second",
         "POST",
         "/api/fields",
         R"({"id":"F2","listId":"L","name":"b","order":1,"fieldType":"NUMBER","alignment":"end","fieldOptions":"{}"})",
         201,
         nullptr},
        {"update missing", "PUT", "/api/fields/nope", R"({"name":"x"})", 404, "Field not found"},
        {"update bad body", "PUT", "/api/fields/F1", R"({"order":"x"})", 400, "Invalid JSON body"},
        {"delete missing", "DELETE", "/api/fields/nope", "", 404, "Field not found"},
    };
    checkAll(*this, cases, [&](const Expect& c) { return call(c.method, c.path, c.body); });

    // F2 has order 1 and F1 has order 2, so F2 comes first although it was created later. F1 was
    // sent without type or alignment and therefore shows the defaults.
    const auto f1 = ApiClient::json(call("GET", "/api/fields/list/L")).as_array();
    ASSERT_EQ(f1.size(), 2u);
    EXPECT_EQ(f1[0].at("id"), "F2");  // by order
    EXPECT_EQ(f1[1].at("fieldType"), "TEXT");
    EXPECT_EQ(f1[1].at("alignment"), "start");

    // PUT replaces the field rather than merging into it. F2 was created as NUMBER, "end", "{}"
    // and order 1; a body with just a name resets these to TEXT, "start", an empty string and 0.
    // listId is the exception: it keeps its stored value when the body omits it.
    const auto updated = call("PUT", "/api/fields/F2", R"({"name":"only name"})");
    EXPECT_EQ(updated.status, 200);
    const auto u = ApiClient::json(updated).as_object();
    EXPECT_EQ(u.at("fieldType"), "TEXT");
    EXPECT_EQ(u.at("alignment"), "start");
    EXPECT_EQ(u.at("fieldOptions"), "");
    EXPECT_EQ(u.at("order"), 0);
    EXPECT_EQ(u.at("listId"), "L");

    call("POST", "/api/items", R"({"id":"I1","listId":"L"})");
    call("POST", "/api/items/values", R"({"id":"V1","itemId":"I1","fieldId":"F1","value":"a"})");
    call("POST", "/api/items/values", R"({"id":"V2","itemId":"I1","fieldId":"F2","value":"b"})");

    // A body that isn't JSON doesn't stop a deletion, unlike on POST and PUT where it gives 400.
    // F2 is still there, so the item stays.
    const auto first = call("DELETE", "/api/fields/F1", "not json");
    EXPECT_EQ(first.body,
              R"({"cascadeItemsDeleted":false,"message":"Field deleted successfully"})"
              "\n");
    // V1 stays stored, hidden with its field.
    EXPECT_EQ(ApiClient::json(call("GET", "/api/items/I1/values")).as_array().size(), 1u);
    EXPECT_EQ(count("SELECT isdeleted FROM items WHERE id = 'I1'"), "0");

    // F2 is the list's last field, so deleting it also marks the items of the list as deleted, and
    // the reply reports that.
    const auto last = call("DELETE", "/api/fields/F2");
    EXPECT_EQ(ApiClient::json(last).at("cascadeItemsDeleted"), true);
    EXPECT_EQ(call("GET", "/api/items/I1/values").body, "[]\n");
    EXPECT_EQ(count("SELECT isdeleted FROM items WHERE id = 'I1'"), "1");
    EXPECT_EQ(ApiClient::json(call("GET", "/api/fields/list/L")).as_array().size(), 0u);
}

// Covers items and their values, including paths close to real routes that must give 404 and the
// rules for which value write wins.
TEST_F(Resources, ItemAndValueRoutes) {
    call("POST", "/api/lists", R"({"id":"L","name":"n"})");
    call("POST", "/api/fields", R"({"id":"F","listId":"L","name":"f"})");
    // Creating an item gives 201, but saving a value gives 200, as the same route also updates. I1
    // and I2 get updatedAt 3 and 4, and the touch with a trailing slash then gives I1 a newer
    // time, which the ordering check further down relies on. The touch rows have empty bodies, so
    // a body is optional there.
    std::vector<Expect> cases = {
        {"item without list",
         "POST",
         "/api/items",
         R"({"id":"I1"})",
         400,
         "Item id and listId are required"},
        {"item for missing list",
         "POST",
         "/api/items",
         R"({"id":"I1","listId":"nope"})",
         500,
         "Failed to create item"},
        {"item", "POST", "/api/items", R"({"id":"I1","listId":"L","updatedAt":3})", 201, nullptr},
        {"item two",
         "POST",
         "/api/items",
         R"({"id":"I2","listId":"L","updatedAt":4})",
         201,
         nullptr},
        {"duplicate item",
         "POST",
         "/api/items",
         R"({"id":"I1","listId":"L"})",
         500,
         "Failed to create item"},
        {"value without field",
         "POST",
         "/api/items/values",
         R"({"id":"V1","itemId":"I1"})",
         400,
         "Value id, itemId, and fieldId are required"},
        {"value bad body", "POST", "/api/items/values", "{", 400, "Invalid JSON body"},
        {"value for missing item",
         "POST",
         "/api/items/values",
         R"({"id":"V1","itemId":"no","fieldId":"F"})",
         500,
         "Failed to save item value"},
        {"value",
         "POST",
         "/api/items/values",
         R"({"id":"V1","itemId":"I1","fieldId":"F","value":"new","updatedAt":100})",
         200,
         nullptr},
        {"GET of one item", "GET", "/api/items/I1", "", 404, "Not found"},
        {"GET values collection", "GET", "/api/items/values", "", 404, "Not found"},
        {"deeper path", "PUT", "/api/items/a/b", "", 404, "Not found"},
        {"POST under subtree", "POST", "/api/items/I1", "", 404, "Not found"},
        {"touch missing", "PUT", "/api/items/nope", "", 404, "Item not found"},
        {"touch with trailing slash", "PUT", "/api/items/I1/", "", 200, nullptr},
        {"delete missing", "DELETE", "/api/items/nope", "", 404, "Item not found"},
    };
    checkAll(*this, cases, [&](const Expect& c) { return call(c.method, c.path, c.body); });

    // Last write wins: an older write loses and the reply shows the stored value.
    const auto older =
        call("POST",
             "/api/items/values",
             R"({"id":"V1","itemId":"I1","fieldId":"F","value":"old","updatedAt":50})");
    // A write that loses is still answered with 200; the client learns the outcome from the
    // returned value. Here 50 is older than the stored 100.
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(ApiClient::json(older).at("value"), "new");
    // An id that belongs to another item is never overwritten.
    const auto stolen =
        call("POST",
             "/api/items/values",
             R"({"id":"V1","itemId":"I2","fieldId":"F","value":"x","updatedAt":999})");
    // The timestamp 999 would beat the stored 100, so the refusal comes from the differing item
    // and not from the age of the write.
    EXPECT_EQ(ApiClient::json(stolen).at("itemId"), "I1");
    EXPECT_EQ(ApiClient::json(stolen).at("value"), "new");

    // Reads the value back to confirm that neither attempt changed the row: updatedAt is still
    // 100, not 50 or 999.
    const auto values = call("GET", "/api/items/I1/values");
    EXPECT_EQ(values.body,
              R"([{"id":"V1","itemId":"I1","fieldId":"F","value":"new","updatedAt":100}])"
              "\n");
    const auto items = ApiClient::json(call("GET", "/api/items/list/L")).as_array();
    // An ASSERT, because the next line indexes into the array.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].at("id"), "I1");  // touched: newest first

    EXPECT_EQ(call("DELETE", "/api/items/I1").body,
              R"({"message":"Item deleted successfully"})"
              "\n");
    EXPECT_EQ(call("GET", "/api/items/I1/values").body, "[]\n");
    EXPECT_EQ(ApiClient::json(call("GET", "/api/items/list/L")).as_array().size(), 1u);
    // Deleting an item twice succeeds, as it does for lists, while an id that never existed gave
    // 404 above.
    EXPECT_EQ(call("DELETE", "/api/items/I1").status, 200);
    // The bare collection path answers with a redirect, and the client reports that status itself
    // instead of following it.
    EXPECT_EQ(call("GET", "/api/items").status, 301);
}

// The notifications each route records, seen through the poll route.
TEST_F(Resources, NotificationsOfEachRouteAreSeenByOtherDevices) {
    // The calls below name the device in different places: this header, the query string, or the
    // request body, where the surrounding spaces in " phone " are trimmed. Some name none, and
    // their notifications carry no origin.
    const std::vector<std::string> dev = {"X-Device-Id: phone"};
    call("POST", "/api/lists", R"({"id":"L","name":"n"})", dev);
    call("PUT", "/api/lists/L?deviceId=tablet", R"({"name":"m"})");
    call("POST", "/api/fields", R"({"id":"F","listId":"L","name":"f","deviceId":" phone "})");
    call("PUT", "/api/fields/F", R"({"name":"g"})");
    call("POST", "/api/items", R"({"id":"I","listId":"L"})");
    call("PUT", "/api/items/I", R"({"deviceId":"watch"})");
    call("POST",
         "/api/items/values",
         R"({"id":"V","itemId":"I","fieldId":"F","value":"x","updatedAt":5})");
    // Same value id with updatedAt 4 after 5, so this write loses and must not be announced. The
    // eleven calls therefore yield ten notifications.
    call("POST",
         "/api/items/values",
         R"({"id":"V","itemId":"I","fieldId":"F","value":"x","updatedAt":4})");
    call("DELETE", "/api/items/I");
    call("DELETE", "/api/fields/F", R"({"deviceId":"watch"})");
    call("DELETE", "/api/lists/L", "", dev);

    struct Want {
        const char* event;
        const char* entity;
        const char* id;
        const char* origin;  // "" when none
    };
    // Deleting the list adds one event for the list itself. The item and the field were deleted
    // beforehand and must not be announced a second time.
    const Want want[] = {
        {"created", "list", "L", "phone"},
        {"updated", "list", "L", "tablet"},
        {"created", "field", "F", "phone"},
        {"updated", "field", "F", ""},
        {"created", "item", "I", ""},
        {"updated", "item", "I", "watch"},
        {"listContentUpdated", "value", "V", ""},
        {"deleted", "item", "I", ""},
        {"deleted", "field", "F", "watch"},
        {"deleted", "list", "L", "phone"},
    };
    const auto r = api_->pollFor("/api/notifications/poll", std::size(want));
    ASSERT_EQ(r.status, 200);
    const auto body = ApiClient::json(r).as_object();
    const auto& events = body.at("notifications").as_array();
    ASSERT_EQ(events.size(), std::size(want)) << r.body;
    // Counts events by a combined key, so the test doesn't depend on the order in which they
    // arrive.
    std::map<std::string, int> seen;
    for (const auto& e : events) {
        const auto& o = e.as_object();
        // The reply leaves deviceIdOrigin out when there is none. Mapping that to an empty string
        // matches the want table; the item creation, for example, becomes "created/item/I/".
        std::string key =
            std::string(o.at("eventType").as_string()) + "/" +
            std::string(o.at("entityType").as_string()) + "/" +
            std::string(o.at("entityId").as_string()) + "/" +
            (o.contains("deviceIdOrigin") ? std::string(o.at("deviceIdOrigin").as_string()) : "");
        ++seen[key];
        EXPECT_EQ(o.at("listId"), "L");
        EXPECT_EQ(o.at("id").as_string().size(), 32u);
    }
    for (const auto& w : want) {
        // A missing event is created in the map with count 0 and fails here. Together with the
        // size check above, a count of 1 for each wanted key leaves no room for unexpected events.
        EXPECT_EQ(seen[std::string(w.event) + "/" + w.entity + "/" + w.id + "/" + w.origin], 1)
            << w.event << " " << w.entity << " " << w.origin;
    }
    // The four rows with an empty origin in the table must be stored as NULL, not as an empty
    // string.
    EXPECT_EQ(count("SELECT count(*) FROM notifications WHERE deviceidorigin IS NULL"), "4");
}

// Fills the table directly with 600 notifications at known times, so that the page limit, the
// lower bound and the device filter can be checked with exact numbers.
TEST_F(Resources, PollIsStrictlyLaterCappedAndExcludesTheDevice) {
    std::string rows;
    // Origins repeat in threes: multiples of 3 belong to A, remainder 1 to B, and the rest have
    // none. Times run from 1001 to 1600; the first row is ('n1', 'B', 'created', 'list', NULL,
    // 'L', 1001).
    for (int i = 1; i <= 600; ++i) {
        rows += (rows.empty() ? "" : ",") +
                ("('n" + std::to_string(i) + "', " +
                 (i % 3 == 0   ? "'A'"
                  : i % 3 == 1 ? "'B'"
                               : "NULL") +
                 ", 'created', 'list', NULL, 'L', " + std::to_string(1000 + i) + ")");
    }
    server_->db().exec(
        "INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, entityid, listid, "
        "createdat) VALUES " +
        rows);

    auto poll = [&](const std::string& query, std::vector<std::string> headers = {}) {
        return ApiClient::json(
                   call("GET", "/api/notifications/poll" + query, "", std::move(headers)))
            .as_object();
    };
    struct Case {
        const char* since;
        std::size_t count;
        std::int64_t firstCreatedAt;
    };
    // An absent or unusable since starts at the oldest row, and the 600 rows are cut to 500.
    // "%201100" is an encoded space followed by 1100; it counts as unusable, since otherwise the
    // first row would be 1101. The bound is exclusive: 1550 leaves 1551 to 1600, which is 50 rows,
    // and 1600 leaves none.
    const Case cases[] = {
        {"", 500, 1001},
        {"?since=-5", 500, 1001},
        {"?since=abc", 500, 1001},
        {"?since=1.5", 500, 1001},
        {"?since=%201100", 500, 1001},
        {"?since=1100", 500, 1101},
        {"?since=1550", 50, 1551},
        {"?since=1600", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        const auto body = poll(c.since);
        const auto& events = body.at("notifications").as_array();
        EXPECT_EQ(events.size(), c.count);
        if (!events.empty()) {
            EXPECT_EQ(events[0].at("createdAt").as_int64(), c.firstCreatedAt);
            // The rows were inserted with a NULL entityid, which the reply expresses by omitting
            // the key.
            EXPECT_FALSE(events[0].as_object().contains("entityId"));
        }
        EXPECT_GT(body.at("serverTimestamp").as_int64(), 1700000000000);
    }
    // The header names the polling device even when the query names another.
    const auto mine = poll("?since=1500&deviceId=B", {"X-Device-Id: A"});
    for (const auto& e : mine.at("notifications").as_array()) {
        // Rows without an origin lack this key and are rightly part of the result, so absence is
        // accepted.
        if (const auto* origin = e.as_object().if_contains("deviceIdOrigin")) {
            EXPECT_NE(*origin, "A");
        }
    }
    EXPECT_EQ(mine.at("notifications").as_array().size(), 66u);  // 100 newer, 34 of them A's
    // Without the header the query's device counts. Of the 100 newer rows, 33 belong to B (1502,
    // 1505 and so on up to 1598), which leaves 67. The difference from 66 shows which device was
    // excluded in each call.
    EXPECT_EQ(poll("?since=1500&deviceId=B").at("notifications").as_array().size(), 67u);
}

// A deletion has to stand, cascade included, even when its notification can't be stored.
TEST_F(Resources, AFailingNotificationInsertNeverUndoesADelete) {
    call("POST", "/api/lists", R"({"id":"L","name":"n"})");
    call("POST", "/api/fields", R"({"id":"F","listId":"L","name":"f"})");
    // NOT VALID skips the check for rows already present, so the statement succeeds although the
    // POSTs above have recorded notifications. New rows are still checked, and CHECK (false)
    // refuses them all.
    server_->db().exec(
        "ALTER TABLE notifications ADD CONSTRAINT refuse_all CHECK (false) NOT VALID");
    const auto r = call("DELETE", "/api/lists/L");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(count("SELECT isdeleted FROM lists WHERE id = 'L'"), "1");
    EXPECT_EQ(count("SELECT isdeleted FROM fields WHERE id = 'F'"), "1");
    const auto out = server_->process().out();
    EXPECT_EQ(out.find("[notifications] enqueue failed: ") != std::string::npos, true) << out;
    const auto first = out.find("[notifications] enqueue failed: ");
    // Searching again from just past the first hit finds nothing, so the failure was logged
    // exactly once.
    EXPECT_EQ(out.find("[notifications] enqueue failed: ", first + 1), std::string::npos);
}

// The value route writes its notification in the statement of the write itself; when that
// insert fails, the value is written on its own all the same, and the failure only logged.
TEST_F(Resources, AFailingNotificationInsertNeverUndoesAValueWrite) {
    call("POST", "/api/lists", R"({"id":"L","name":"n"})");
    call("POST", "/api/fields", R"({"id":"F","listId":"L","name":"f","fieldType":"TEXT"})");
    call("POST", "/api/items", R"({"id":"I","listId":"L"})");
    // Taken after the setup calls, whose own notifications are included, and before the
    // constraint, so any difference later would come from the value write.
    const auto before = count("SELECT count(*) FROM notifications");
    server_->db().exec(
        "ALTER TABLE notifications ADD CONSTRAINT refuse_all CHECK (false) NOT VALID");
    const auto r = call(
        "POST", "/api/items/values", R"({"id":"V","itemId":"I","fieldId":"F","value":"kept"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ApiClient::json(r).at("value").as_string(), "kept");
    EXPECT_EQ(count("SELECT value FROM item_values WHERE id = 'V'"), "kept");
    EXPECT_EQ(count("SELECT count(*) FROM notifications"), before);
    const auto out = server_->process().out();
    const auto first = out.find("[notifications] enqueue failed: ");
    EXPECT_NE(first, std::string::npos) << out;
    // The value is stored by a second attempt, yet the log holds a single failure message.
    EXPECT_EQ(out.find("[notifications] enqueue failed: ", first + 1), std::string::npos);
}

// Every write route runs its write again when the database picks it as a deadlock victim (or
// fails it for serialization): the statements are idempotent under last-write-wins, and the
// client gets the reply of the run that committed. A write that keeps failing ends in the
// route's own 500.
TEST_F(Resources, EveryWriteRouteRunsAgainAfterAConflict) {
    // These rows are the targets of the update cases below. They are created before any trigger
    // exists, so they meet no conflict.
    call("POST", "/api/lists", R"({"id":"L","name":"n"})");
    call("POST", "/api/fields", R"({"id":"F","listId":"L","name":"f","fieldType":"TEXT"})");
    call("POST", "/api/fields", R"({"id":"F2","listId":"L","name":"f2","fieldType":"TEXT"})");
    call("POST", "/api/items", R"({"id":"I","listId":"L"})");
    struct Case {
        const char* table;  // where the write meets the conflict
        const char* method;
        const char* path;
        const char* body;
        long status;
        const char* check;  // a query on the written row
        const char* want;
    };
    // Order matters here too: L2, F3 and I2 are created by earlier rows and deleted by later ones.
    // For the item PUT, the check counts notifications, so a failed first run that left one
    // behind, or a second run that added another, would show up as something other than 1.
    const Case cases[] = {
        {"lists",
         "POST",
         "/api/lists",
         R"({"id":"L2","name":"two"})",
         201,
         "SELECT name FROM lists WHERE id = 'L2'",
         "two"},
        {"lists",
         "PUT",
         "/api/lists/L",
         R"({"name":"renamed"})",
         200,
         "SELECT name FROM lists WHERE id = 'L'",
         "renamed"},
        {"fields",
         "POST",
         "/api/fields",
         R"({"id":"F3","listId":"L","name":"f3","fieldType":"TEXT"})",
         201,
         "SELECT name FROM fields WHERE id = 'F3'",
         "f3"},
        {"fields",
         "PUT",
         "/api/fields/F",
         R"({"name":"g","fieldType":"TEXT","listId":"L"})",
         200,
         "SELECT name FROM fields WHERE id = 'F'",
         "g"},
        {"items",
         "POST",
         "/api/items",
         R"({"id":"I2","listId":"L"})",
         201,
         "SELECT count(*) FROM items WHERE id = 'I2'",
         "1"},
        {"items",
         "PUT",
         "/api/items/I",
         "",
         200,
         "SELECT count(*) FROM notifications WHERE entityid = 'I' AND eventtype = 'updated'",
         "1"},
        {"item_values",
         "POST",
         "/api/items/values",
         R"({"id":"V","itemId":"I","fieldId":"F","value":"x","updatedAt":5})",
         200,
         "SELECT value FROM item_values WHERE id = 'V'",
         "x"},
        {"items",
         "DELETE",
         "/api/items/I2",
         "",
         200,
         "SELECT isdeleted FROM items WHERE id = 'I2'",
         "1"},
        {"fields",
         "DELETE",
         "/api/fields/F3",
         "",
         200,
         "SELECT isdeleted FROM fields WHERE id = 'F3'",
         "1"},
        {"lists",
         "DELETE",
         "/api/lists/L2",
         "",
         200,
         "SELECT isdeleted FROM lists WHERE id = 'L2'",
         "1"},
    };
    // Makes the first row writes on a table fail with PostgreSQL's deadlock error. The counter is
    // a sequence because nextval is not undone by a rollback; a counter kept in a table would be
    // reset with each failed run and the conflict would never end. With times = 1, the first run
    // draws 1 and fails, and the second draws 2 and passes. Deletions trigger it as well, since
    // they are updates that set isdeleted.
    const auto failFirst = [&](const char* table, int times) {
        server_->db().exec(
            "DROP SEQUENCE IF EXISTS test_conflicts; CREATE SEQUENCE test_conflicts;"
            "CREATE OR REPLACE FUNCTION test_conflict() RETURNS trigger AS $$ BEGIN "
            "IF nextval('test_conflicts') <= " +
            std::to_string(times) +
            " THEN RAISE EXCEPTION 'deadlock detected' USING ERRCODE = '40P01'; END IF; "
            "RETURN NEW; END $$ LANGUAGE plpgsql;"
            "CREATE TRIGGER test_conflict BEFORE INSERT OR UPDATE ON " +
            std::string(table) + " FOR EACH ROW EXECUTE FUNCTION test_conflict()");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        failFirst(c.table, 1);
        const auto r = call(c.method, c.path, c.body);
        // Dropped straight after the request, because the next row may use the same table, where a
        // second CREATE TRIGGER with this name would fail. The expectations come afterwards so
        // that they can't get in the way.
        server_->db().exec(std::string("DROP TRIGGER test_conflict ON ") + c.table);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(count(c.check), c.want);
    }

    // 1000 failures are meant to outlast the server's repeated runs, so the route has to give up
    // and report its own error.
    failFirst("lists", 1000);
    const auto r = call("PUT", "/api/lists/L", R"({"name":"never"})");
    server_->db().exec("DROP TRIGGER test_conflict ON lists");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ApiClient::errorText(r), "Failed to update list");
    // "renamed" was set by the PUT case in the table above, so none of the failed runs changed the
    // name.
    EXPECT_EQ(count("SELECT name FROM lists WHERE id = 'L'"), "renamed");
}

}  // namespace
}  // namespace wgk::testing
