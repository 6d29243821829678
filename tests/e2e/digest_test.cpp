/*
 * Checks the digest a running server gives for a list against one worked out here from the rows of
 * a first sync. expectedDigest picks a list's rows out of the sync reply, canonicalRow turns each
 * into one fixed text through scriptString, and the SHA-256 of those lines must equal what the
 * digest routes answer. The fixture gives each test its own server and fills it before the test
 * body runs, so writes in one test don't reach the next. The tests cover the route for one list,
 * the batch route and how writes change the digest.
 */
#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api_client.hpp"

namespace wgk::testing {
namespace {

namespace bj = boost::json;

// The digest a device computes from its copy, written here apart from the server's code:
// flat rows of ASCII keys, so sorting by bytes is sorting by UTF-16 units.
std::string scriptString(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : s) {
        // Without the cast, a UTF-8 byte from 0x80 up is negative where char is signed and would
        // pass the c < 0x20 test below.
        const auto c = static_cast<unsigned char>(ch);
        const char* esc = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\b' ? "\\b"
                          : c == '\t' ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\f' ? "\\f"
                          : c == '\r' ? "\\r"
                                      : nullptr;
        if (esc) {
            out += esc;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            // Everything else is copied byte for byte, so multi-byte UTF-8, slashes, angle
            // brackets and U+2028 stay unescaped. The value of v1 in SetUp holds all of these.
            out += ch;
        }
    }
    return out + "\"";
}

// Gives the same text whatever order the reply lists the members in: {"b":1,"a":"x"} becomes
// {"a":"x","b":1}, with no spaces. The map points into row, so row must outlive the call.
std::string canonicalRow(const bj::object& row) {
    std::map<std::string, const bj::value*> sorted;
    for (const auto& m : row) sorted[std::string(m.key())] = &m.value();
    std::string out = "{";
    for (const auto& [key, v] : sorted) {
        // The opening brace alone has length 1, so the first member gets no comma.
        if (out.size() > 1) out += ',';
        out += scriptString(key) + ":";
        if (v->is_string()) {
            out += scriptString(v->as_string());
        } else if (v->is_bool()) {
            out += v->as_bool() ? "true" : "false";
        } else {
            // Whatever is neither string nor bool must be a signed integer. A null or a fraction
            // throws here and fails the test instead of being hashed in some guessed form.
            out += std::to_string(v->as_int64());
        }
    }
    return out + "}";
}

// The two values the server must report for a list: how many rows went into the hash, and the hash
// as lower-case hex.
struct Expected {
    std::int64_t rows = 0;
    std::string digest;
};

// From the reply of a first sync: the list's rows, its fields' and items', its items' values.
Expected expectedDigest(const bj::object& reply, const std::string& listId) {
    // Filled while the items are picked and read while the values are picked, because a value
    // names its item but not its list.
    std::vector<std::string> items;
    std::string text;
    Expected e;
    // Appends one kind of row to the text, a line for each row: the name, a tab, the canonical
    // row, a newline. Since all kinds share one text, the order of the four calls below is part of
    // the digest.
    const auto kind = [&](const char* member, const char* name, auto belongs) {
        // Sorts the rows by the bytes of their ids, whatever order the sync sent them in. Field fB
        // comes before fa, as 'B' is 0x42 and 'a' is 0x61.
        std::map<std::string, std::string> byId;
        for (const auto& r : reply.at(member).as_array()) {
            if (belongs(r.as_object()))
                byId[std::string(r.at("id").as_string())] = canonicalRow(r.as_object());
        }
        for (const auto& [id, row] : byId) {
            text += std::string(name) + "\t" + row + "\n";
            ++e.rows;
        }
    };
    kind("lists", "list", [&](const bj::object& r) { return r.at("id") == listId.c_str(); });
    kind("fields", "field", [&](const bj::object& r) { return r.at("listId") == listId.c_str(); });
    // This test also records the ids of the items it accepts, so it must run before the values are
    // picked; otherwise no value would match.
    kind("items", "item", [&](const bj::object& r) {
        if (r.at("listId") != listId.c_str()) return false;
        items.emplace_back(r.at("id").as_string());
        return true;
    });
    kind("itemValues", "value", [&](const bj::object& r) {
        return std::find(items.begin(), items.end(), r.at("itemId").as_string()) != items.end();
    });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), md, &size, EVP_sha256(), nullptr);
    // SHA-256 sets size to 32, which gives 64 hex digits; the rest of md is unused.
    for (unsigned int i = 0; i < size; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        e.digest += kHex[md[i] >> 4];
        e.digest += kHex[md[i] & 0xF];
    }
    return e;
}

class DigestRoutesTest : public ::testing::Test {
protected:
    // The server must exist before the client that is built from it. A failed ASSERT here keeps
    // the test body from running on half-filled data.
    void SetUp() override {
        server_ = std::make_unique<RunningServer>();
        api_ = std::make_unique<ApiClient>(*server_);
        // A deleted item with its value, a value under a deleted field, text that needs escapes.
        const auto synced = call(
            "POST",
            "/api/sync",
            R"({"lists":[{"id":"l1","name":"Caf\u00e9 \"\u2615\"","createdAt":1700000000001,"updatedAt":1700000000002},)"
            R"({"id":"l2","name":"Other","createdAt":1700000000001,"updatedAt":1700000000002}],)"
            R"("fields":[{"id":"fB","listId":"l1","name":"What","order":1,"updatedAt":1700000000003},)"
            R"({"id":"fa","listId":"l1","name":"Gone","order":2,"updatedAt":1700000000003},)"
            R"({"id":"f2","listId":"l2","name":"N","order":0,"updatedAt":1700000000003}],)"
            R"("items":[{"id":"i1","listId":"l1","updatedAt":1700000000004},)"
            R"({"id":"i0","listId":"l1","updatedAt":1700000000004},)"
            R"({"id":"i2","listId":"l2","updatedAt":1700000000004}],)"
            R"("itemValues":[{"id":"v1","itemId":"i1","fieldId":"fB","value":"a\nb\t\"c\" \\ \u0001 </> \u00fc \ud83d\ude00 \u2028","updatedAt":1700000000005},)"
            R"({"id":"v2","itemId":"i1","fieldId":"fa","value":"x","updatedAt":1700000000005},)"
            R"({"id":"v3","itemId":"i0","fieldId":"fB","value":"y","updatedAt":1700000000005},)"
            R"({"id":"v4","itemId":"i2","fieldId":"f2","value":"z","updatedAt":1700000000005}]})");
        ASSERT_EQ(synced.status, 200) << synced.body;
        // Deletions the sync cannot express keep values under them: these come afterwards.
        server_->db().exec(
            "UPDATE fields SET isdeleted = 1 WHERE id = 'fa';"
            "UPDATE items SET isdeleted = 1 WHERE id = 'i0'");
    }

    HttpReply call(const std::string& method,
                   const std::string& path,
                   const std::string& body = "") {
        return api_->call(method, path, body);
    }
    // A timestamp of 0 asks for everything, so the reply can serve as the source for
    // expectedDigest, deleted rows included.
    bj::object firstSync() {
        const auto r = call("POST", "/api/sync", R"({"lastSyncTimestamp":0})");
        EXPECT_EQ(r.status, 200);
        return ApiClient::json(r).as_object();
    }
    // On a failed status the test is marked failed and an empty object comes back; a later at() on
    // it throws.
    bj::object digestOf(const std::string& id) {
        const auto r = call("GET", "/api/lists/" + id + "/digest");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? ApiClient::json(r).as_object() : bj::object();
    }

    std::unique_ptr<RunningServer> server_;
    // Declared after server_, so it is destroyed before the server it was built from.
    std::unique_ptr<ApiClient> api_;
};

TEST_F(DigestRoutesTest, OneListIsTheHashOfWhatAFirstSyncSendsOfIt) {
    const auto reply = firstSync();
    for (const std::string id : {"l1", "l2"}) {
        SCOPED_TRACE(id);
        const auto want = expectedDigest(reply, id);
        const auto r = call("GET", "/api/lists/" + id + "/digest");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const bj::object got = ApiClient::json(r).as_object();
        // Compares the whole object, so a missing or an extra member fails too.
        EXPECT_EQ(got, (bj::object{{"listId", id}, {"rows", want.rows}, {"digest", want.digest}}));
    }
    // List l1 itself, fields fB and fa, items i1 and i0, values v1, v2 and v3: 8 rows. The deleted
    // field and item count, and so do the values under them.
    EXPECT_EQ(expectedDigest(reply, "l1").rows, 1 + 2 + 2 + 3);

    // A deleted list still has one: its devices keep its rows.
    ASSERT_EQ(call("DELETE", "/api/lists/l2").status, 200);
    // The sync is read again because the deletion changes the list's own row, and with it the
    // digest.
    const auto deleted = expectedDigest(firstSync(), "l2");
    EXPECT_EQ(digestOf("l2").at("digest"), deleted.digest.c_str());

    // An unknown id: what the list's own read answers.
    const auto missing = call("GET", "/api/lists/nope/digest");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Content-Type"), "application/json");
    EXPECT_EQ(missing.body, call("GET", "/api/lists/nope").body);
    EXPECT_EQ(ApiClient::errorText(missing), "List not found");

    EXPECT_EQ(httpGet(server_->url("/api/lists/l1/digest")).status, 401);
}

TEST_F(DigestRoutesTest, ABatchAnswersEachIdInPlace) {
    const auto one = digestOf("l1");
    const auto two = digestOf("l2");
    // The repeated l2 must be answered twice, and the unknown and empty ids must keep their places
    // with 0 rows and a null digest.
    const auto r = call("POST", "/api/digests", R"({"listIds":["l2","nope","l1","l2",""]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const bj::object unknown{{"listId", "nope"}, {"rows", 0}, {"digest", nullptr}};
    const bj::object empty{{"listId", ""}, {"rows", 0}, {"digest", nullptr}};
    EXPECT_EQ(ApiClient::json(r),
              (bj::object{{"digests", bj::array{two, unknown, one, two, empty}}}));

    std::string many = R"({"listIds":[)";
    // The ids run l0, l1, l2, l0 and so on, so index 1 is l1. The array is left open: the accepted
    // request closes it at 100 ids, and a case below adds one more first.
    for (int i = 0; i < 100; ++i) many += (i ? ",\"l" : "\"l") + std::to_string(i % 3) + "\"";
    const auto hundred = call("POST", "/api/digests", many + "]}");
    ASSERT_EQ(hundred.status, 200);
    EXPECT_EQ(ApiClient::json(hundred).at("digests").as_array().size(), 100u);
    EXPECT_EQ(ApiClient::json(hundred).at("digests").as_array().at(1), one);

    struct Case {
        const char* name;
        std::string body;
        long status;
        const char* message;
    };
    // A wrong type counts as invalid JSON, while a missing member is treated like an empty list.
    const Case cases[] = {
        {"not JSON", "listIds", 400, "Invalid JSON body"},
        {"not a list of strings", R"({"listIds":[1]})", 400, "Invalid JSON body"},
        {"a string", R"({"listIds":"l1"})", 400, "Invalid JSON body"},
        {"no ids", R"({"listIds":[]})", 400, "listIds must hold 1 to 100 list ids"},
        {"no member", "{}", 400, "listIds must hold 1 to 100 list ids"},
        {"101 ids", many + R"(,"l1"]})", 400, "listIds must hold 1 to 100 list ids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bad = call("POST", "/api/digests", c.body);
        EXPECT_EQ(bad.status, c.status) << bad.body;
        EXPECT_EQ(bad.header("Content-Type"), "application/json");
        EXPECT_EQ(ApiClient::json(bad), (bj::object{{"error", c.message}, {"message", c.message}}));
    }
}

TEST_F(DigestRoutesTest, AWriteChangesTheDigestAndAnIdenticalOneDoesNot) {
    const auto before = digestOf("l1");
    const auto other = digestOf("l2");
    // The same value with the same time wins (equal times do) and changes nothing.
    const std::string same =
        R"({"id":"v2","itemId":"i1","fieldId":"fa","value":"x","updatedAt":1700000000005})";
    ASSERT_EQ(call("POST", "/api/items/values", same).status, 200);
    EXPECT_EQ(digestOf("l1"), before);

    const std::string changed =
        R"({"id":"v2","itemId":"i1","fieldId":"fa","value":"X","updatedAt":1700000000006})";
    ASSERT_EQ(call("POST", "/api/items/values", changed).status, 200);
    const auto after = digestOf("l1");
    // One value changed in place: the hash moves, but the row count stays.
    EXPECT_NE(after.at("digest"), before.at("digest"));
    EXPECT_EQ(after.at("rows"), before.at("rows"));
    EXPECT_EQ(after.at("digest"), expectedDigest(firstSync(), "l1").digest.c_str());
    EXPECT_EQ(digestOf("l2"), other);

    // A new item without values adds one row, so l1 goes from 8 to 9.
    ASSERT_EQ(call("POST", "/api/items", R"({"id":"i9","listId":"l1"})").status, 201);
    EXPECT_EQ(digestOf("l1").at("rows"), after.at("rows").as_int64() + 1);
}

}  // namespace
}  // namespace wgk::testing
