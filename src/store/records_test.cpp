/*
 * Pins how the four record kinds are written as JSON and read back from request bodies. The
 * writing tests compare whole texts, so they fix key order, escaping and the rule that empty
 * values still appear. The decoding tests run bodies through json::decode and check which are
 * accepted and what lands in the record, first for a plain Field, then for the mutations that
 * carry a deviceId next to the record's own keys.
 */
#include "store/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wgk::store {
namespace {

template <class T>
std::string toJson(const T& v) {
    json::Writer w;
    writeJsonValue(w, v);
    return w.take();
}

TEST(RecordJson, WritesEveryKeyInTableOrder) {
    EXPECT_EQ(toJson(List{"l1", "Groceries", {1}, {2}, true}),
              R"({"id":"l1","name":"Groceries","createdAt":1,"updatedAt":2,"isDeleted":true})");
    // fieldOptions is a plain text that happens to hold JSON, so it goes out as a quoted string
    // with its inner quotes escaped, not as a nested object.
    EXPECT_EQ(toJson(Field{"f1", "Qty", "NUMBER", "{\"min\":0}", "end", "l1", 3, {4}, {5}, false}),
              R"({"id":"f1","name":"Qty","fieldType":"NUMBER","fieldOptions":"{\"min\":0}",)"
              R"("alignment":"end","listId":"l1","order":3,"createdAt":4,"updatedAt":5,)"
              R"("isDeleted":false})");
    EXPECT_EQ(toJson(Item{"i1", "l1", {6}, {7}, false}),
              R"({"id":"i1","listId":"l1","createdAt":6,"updatedAt":7,"isDeleted":false})");
    EXPECT_EQ(toJson(ItemValue{"v1", "i1", "f1", "<b>", {8}}),
              R"({"id":"v1","itemId":"i1","fieldId":"f1","value":"\u003cb\u003e","updatedAt":8})");
}

TEST(RecordJson, EmptyValuesAreStillWritten) {
    EXPECT_EQ(toJson(Field{}),
              R"({"id":"","name":"","fieldType":"","fieldOptions":"","alignment":"","listId":"",)"
              R"("order":0,"createdAt":0,"updatedAt":0,"isDeleted":false})");
    EXPECT_EQ(toJson(ItemValue{}),
              R"({"id":"","itemId":"","fieldId":"","value":"","updatedAt":0})");
}

TEST(RecordJson, ArraysAreNeverNull) {
    EXPECT_EQ(toJson(std::vector<List>{}), "[]");
    EXPECT_EQ(toJson(std::vector<Item>{{"a", "l", {1}, {1}, false}, {"b", "l", {2}, {2}, true}}),
              R"([{"id":"a","listId":"l","createdAt":1,"updatedAt":1,"isDeleted":false},)"
              R"({"id":"b","listId":"l","createdAt":2,"updatedAt":2,"isDeleted":true}])");
}

TEST(RecordDecode, FieldBodies) {
    struct Case {
        const char* name;
        std::string_view body;
        bool ok;
        Field want;
    };
    // In the first case both lenient timestamp forms give 15: the quoted "15" and the number
    // 1.5e1. Other members are strict, so order 2.5, a numeric isDeleted and a numeric name all
    // fail. Where ok is false, want is not looked at.
    const Case cases[] = {
        {"every key",
         R"({"id":"f","name":"n","fieldType":"T","fieldOptions":"o","alignment":"end",)"
         R"("listId":"l","order":2,"createdAt":"15","updatedAt":1.5e1,"isDeleted":true})",
         true,
         {"f", "n", "T", "o", "end", "l", 2, {15}, {15}, true}},
        {"keys ignore case, later duplicate wins",
         R"({"ID":"x","Id":"y","LISTID":"l","ORDER":1})",
         true,
         {"y", "", "", "", "", "l", 1, {}, {}, false}},
        {"null and absent read empty", R"({"id":null,"createdAt":null,"order":null})", true, {}},
        {"unknown keys skipped",
         R"({"id":"f","extra":{"a":[1,2]}})",
         true,
         {"f", "", "", "", "", "", 0, {}, {}, false}},
        {"order with fraction", R"({"order":2.5})", false, {}},
        {"isDeleted as number", R"({"isDeleted":1})", false, {}},
        {"name as number", R"({"name":5})", false, {}},
        {"timestamp as date text", R"({"updatedAt":"2024-01-01"})", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case matters: absent and null keys leave a member as it was, so
        // a reused one would carry values over from the case before.
        Field got;
        auto r = json::decode(c.body, got);
        // A mismatch here ends the whole test, so later cases do not run; the trace names the case
        // that failed.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (c.ok) {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(RecordDecode, MutationsCarryTheDeviceBesideTheRecord) {
    ListMutation lm;
    ASSERT_TRUE(json::decode(R"({"id":"l","name":"n","updatedAt":3,"deviceId":"dev"})", lm));
    EXPECT_EQ(lm.record, (List{"l", "n", {}, {3}, false}));
    EXPECT_EQ(lm.deviceId, "dev");

    FieldMutation fm;
    ASSERT_TRUE(json::decode(R"({"id":"f","listId":"l","DEVICEID":"d2"})", fm));
    // DEVICEID in capitals still reaches deviceId, as its key ignores case like the record's keys.
    EXPECT_EQ(fm.record.listId, "l");
    EXPECT_EQ(fm.deviceId, "d2");

    // A nested record is not the shape: its keys are not read.
    ItemMutation im;
    ASSERT_TRUE(json::decode(R"({"item":{"id":"i"},"listId":"l"})", im));
    EXPECT_EQ(im.record.id, "");
    EXPECT_EQ(im.record.listId, "l");
    EXPECT_EQ(im.deviceId, "");

    ValueMutation vm;
    ASSERT_TRUE(json::decode(
        R"({"id":"v","itemId":"i","fieldId":"f","value":"x","updatedAt":"9","deviceId":null})",
        vm));
    // The quoted "9" reads as the time 9, and the null deviceId leaves the empty text it started
    // with.
    EXPECT_EQ(vm.record, (ItemValue{"v", "i", "f", "x", {9}}));
    EXPECT_EQ(vm.deviceId, "");

    // A wrong type fails the body in either part: deviceId must be a text, so 7 is refused
    // although the id is good, and isDeleted must be a JSON boolean, so the text "true" is
    // refused.
    EXPECT_FALSE(json::decode(R"({"id":"l","deviceId":7})", lm));
    EXPECT_FALSE(json::decode(R"({"isDeleted":"true"})", im));
}

}  // namespace
}  // namespace wgk::store
