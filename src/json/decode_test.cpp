/*
 * Checks the decoding rules by running literal JSON bodies through decode() and comparing the
 * filled record or the error text. Four small record types supply the targets; decode() reaches
 * their decodeJson overloads, which hand a member table to decodeObject, and nested vectors and
 * optionals come back through the same overload set. Rules with many variants sit in tables of
 * named cases, while duplicates of folded keys, nested error paths, large input and callback
 * members get tests of their own. The tests share no state, so they can run in any order.
 */
#include "json/decode.hpp"

#include <gtest/gtest.h>

namespace wgk::json {
namespace {

struct Rec {
    std::string id;
    std::string name;
    std::string kind;
    std::int64_t order = 0;
    bool isDeleted = false;
    Timestamp createdAt;

    // Compares every field, so a case also fails when decoding touches a member its body never
    // named.
    friend bool operator==(const Rec&, const Rec&) = default;
};

base::Result<void> decodeJson(Reader& r, Rec& x) {
    return decodeObject(r,
                        {{"id", x.id},
                         {"name", x.name},
                         {"kind", x.kind},
                         {"order", x.order},
                         {"isDeleted", x.isDeleted},
                         {"createdAt", x.createdAt}});
}

// A sync-shaped body: records nested in arrays beside scalars.
struct Batch {
    Timestamp lastSyncTimestamp;
    std::vector<Rec> lists;
    std::vector<std::string> tags;
    std::optional<std::string> deviceId;
};

// "lists" picks the vector template, which calls the Rec overload above once per element, so the
// record rules hold inside arrays too.
base::Result<void> decodeJson(Reader& r, Batch& b) {
    return decodeObject(r,
                        {{"lastSyncTimestamp", b.lastSyncTimestamp},
                         {"lists", b.lists},
                         {"tags", b.tags},
                         {"deviceId", b.deviceId}});
}

// Every field differs from its default, so a decoder that reset a field instead of leaving it
// alone would show up in the comparison.
Rec prefilled() {
    return Rec{"old-id", "old-name", "old-kind", 7, true, Timestamp{99}};
}

TEST(Decode, AppliesTheRecordRules) {
    struct Case {
        const char* name;
        std::string_view body;
        Rec start;
        Rec want;
    };
    // The braces follow Rec's declaration order: id, name, kind, order, isDeleted, createdAt. The
    // lowest 64-bit integer is written as -9223372036854775807LL - 1 because 9223372036854775808
    // does not fit a signed literal. The text with the invalid byte is split after \xff since a
    // hex escape would take the following b as another digit. Timestamp -15.9 must give -15, so it
    // is cut toward zero and not rounded down to -16.
    const Case cases[] = {
        {"every member",
         R"({"id":"a","name":"n","kind":"k","order":-3,"isDeleted":true,"createdAt":5})",
         {},
         {"a", "n", "k", -3, true, {5}}},
        {"keys ignore letter case",
         R"({"ID":"a","NAME":"n","Order":3,"ISDELETED":true,"createdat":5})",
         {},
         {"a", "n", "", 3, true, {5}}},
        {"kelvin sign folds to k", R"({"\u212Aind":"x"})", {}, {"", "", "x", 0, false, {}}},
        {"unknown members skipped, containers included",
         R"({"extra":{"x":[1,{"id":"no"}],"y":{}},"more":[[],[{}]],"id":"a","zz":null,"name":"n"})",
         {},
         {"a", "n", "", 0, false, {}}},
        {"later duplicate wins", R"({"id":"a","id":"b"})", {}, {"b", "", "", 0, false, {}}},
        {"later duplicate wins across case, in document order",
         R"({"id":"a","ID":"b","id":"c"})",
         {},
         {"c", "", "", 0, false, {}}},
        {"later case variant wins", R"({"ID":"b","id":"a"})", {}, {"a", "", "", 0, false, {}}},
        {"null leaves fields as they were",
         R"({"id":null,"name":null,"kind":null,"order":null,"isDeleted":null})",
         prefilled(),
         prefilled()},
        {"null after a value keeps the value",
         R"({"id":"a","id":null})",
         {},
         {"a", "", "", 0, false, {}}},
        {"timestamp null reads as 0",
         R"({"createdAt":null})",
         prefilled(),
         [] {
             Rec r = prefilled();
             // The 99 from prefilled() must become 0 here, unlike the other fields, which survive
             // a null.
             r.createdAt = {};
             return r;
         }()},
        {"missing members untouched", "{}", prefilled(), prefilled()},
        {"top-level null leaves the record", "null", prefilled(), prefilled()},
        {"integer bounds",
         R"({"order":-9223372036854775808})",
         {},
         {"", "", "", -9223372036854775807LL - 1, false, {}}},
        {"negative zero integer", R"({"order":-0})", {}, {}},
        {"lenient timestamps", R"({"createdAt":"1.5e1"})", {}, {"", "", "", 0, false, {15}}},
        {"timestamp number truncates", R"({"createdAt":-15.9})", {}, {"", "", "", 0, false, {-15}}},
        {"escapes resolved",
         R"({"name":"a\nb\"c\u00e9"})",
         {},
         {"", "a\nb\"c\xC3\xA9", "", 0, false, {}}},
        {"invalid UTF-8 replaced",
         "{\"name\":\"a\xff"
         "b\"}",
         {},
         {"",
          "a\xEF\xBF\xBD"
          "b",
          "",
          0,
          false,
          {}}},
        {"text after the value ignored",
         R"({"id":"a"} {"id":"b"} garbage {)",
         {},
         {"a", "", "", 0, false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoding writes into its target, so each case works on a copy of its start record.
        Rec got = c.start;
        auto r = decode(c.body, got);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(got, c.want);
    }
}

// Two keys that differ only in letter case.
struct Twin {
    std::string lower;
    std::string upper;
};

// The order of the table matters: a key that matches neither spelling exactly goes to the first
// entry it folds to, here "id".
base::Result<void> decodeJson(Reader& r, Twin& t) {
    return decodeObject(r, {{"id", t.lower}, {"ID", t.upper}});
}

TEST(Decode, ExactKeyMatchBeatsAFoldedOne) {
    Twin t;
    // "ID" goes to upper as x and "id" to lower as y; then "Id" folds to the first entry and
    // overwrites y with z.
    auto r = decode(R"({"ID":"x","id":"y","Id":"z"})", t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(t.upper, "x");
    // "Id" matches no key exactly; the first key it folds to takes it.
    EXPECT_EQ(t.lower, "z");
}

TEST(Decode, RejectsWrongTypesAndShapes) {
    struct Case {
        const char* name;
        std::string_view body;
        std::string_view message;  // empty: only the failure is checked
    };
    // A message starts with the member's key when a member fails, and has no prefix when the
    // top-level value itself has the wrong type. 2.0 is refused although its value is whole,
    // because the spelling decides. 9223372036854775808 is one more than the largest signed 64-bit
    // integer. The duplicate isDeleted fails on its first value, since members are applied as they
    // come and a later good one cannot undo the error.
    const Case cases[] = {
        {"number for a string", R"({"id":5})", "id: want a JSON string, got number"},
        {"boolean for a string", R"({"name":true})", "name: want a JSON string, got boolean"},
        {"1 for a boolean", R"({"isDeleted":1})", "isDeleted: want a JSON boolean, got number"},
        {"string for a boolean", R"({"isDeleted":"true"})", ""},
        {"fraction for an integer", R"({"order":2.5})", "order: want an integer, got 2.5"},
        {"exponent for an integer", R"({"order":1e2})", "order: want an integer, got 1e2"},
        {"integral fraction for an integer", R"({"order":2.0})", ""},
        {"string for an integer", R"({"order":"2"})", ""},
        {"integer past 64 bits", R"({"order":9223372036854775808})", ""},
        {"timestamp text",
         R"({"createdAt":"2024-01-01"})",
         R"(createdAt: invalid timestamp "2024-01-01")"},
        {"timestamp padded inside quotes", R"({"createdAt":" 5"})", ""},
        {"timestamp true", R"({"createdAt":true})", ""},
        {"timestamp object", R"({"createdAt":{}})", ""},
        {"timestamp out of range", R"({"createdAt":1e30})", ""},
        {"an earlier invalid duplicate still fails", R"({"isDeleted":1,"isDeleted":true})", ""},
        {"array where an object is expected", "[]", "want a JSON object, got array"},
        {"string where an object is expected", R"("x")", ""},
        {"number where an object is expected", "5", ""},
        {"empty body", "", "invalid JSON: empty body"},
        {"white space only", " \r\n\t", "invalid JSON: empty body"},
        {"not JSON", "hello", ""},
        {"cut off", R"({"id":"a")", ""},
        {"trailing comma", R"({"id":"a",})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What a failed decode leaves in the target is not checked, so these cases promise nothing
        // about it.
        Rec got;
        auto r = decode(c.body, got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), base::Errc::kInvalid);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(Decode, ReadsArraysOfRecords) {
    Batch b;
    // An array must replace this entry; if decoding appended, tags would end up with three
    // elements.
    b.tags = {"stale"};
    auto r = decode(
        R"({"lastSyncTimestamp":"100","lists":[{"id":"a","order":1},{"ID":"b","isDeleted":true}],)"
        R"("tags":["x","y"],"deviceId":"dev"})",
        b);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(b.lastSyncTimestamp.ms, 100);
    // Stops the test on a wrong count, as the indexing below would otherwise read past the end.
    ASSERT_EQ(b.lists.size(), 2u);
    EXPECT_EQ(b.lists[0], (Rec{"a", "", "", 1, false, {}}));
    EXPECT_EQ(b.lists[1], (Rec{"b", "", "", 0, true, {}}));
    EXPECT_EQ(b.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(b.deviceId, "dev");
}

TEST(Decode, ArrayDuplicatesAndNulls) {
    struct Case {
        const char* name;
        std::string_view body;
        std::vector<std::string> wantIds;
        std::optional<std::string> wantDevice;
    };
    // In the last column {} means no value, while "" is a present but empty string. A null for
    // "lists" returns before the vector is cleared, so "a" stays, whereas [] clears it and adds
    // nothing. A null element has already been added as a default record when its null is read,
    // which gives the empty id.
    const Case cases[] = {
        {"later array replaces the earlier",
         R"({"lists":[{"id":"a"}],"lists":[{"id":"b"}]})",
         {"b"},
         {}},
        {"null keeps the array", R"({"lists":[{"id":"a"}],"lists":null})", {"a"}, {}},
        {"empty array clears", R"({"lists":[{"id":"a"}],"lists":[]})", {}, {}},
        {"null element is an empty record", R"({"lists":[null,{"id":"b"}]})", {"", "b"}, {}},
        {"absent optional stays empty", R"({})", {}, {}},
        {"null optional stays empty", R"({"deviceId":null})", {}, {}},
        {"empty string is present", R"({"deviceId":""})", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Batch b;
        auto r = decode(c.body, b);
        ASSERT_TRUE(r) << r.error().message();
        std::vector<std::string> ids;
        for (const auto& l : b.lists) ids.push_back(l.id);
        EXPECT_EQ(ids, c.wantIds);
        EXPECT_EQ(b.deviceId, c.wantDevice);
    }
}

TEST(Decode, NestedErrorsNameTheirPlace) {
    Batch b;
    auto r = decode(R"({"lists":[{"id":"a"},{"isDeleted":1}]})", b);
    ASSERT_FALSE(r);
    // The message grows from the inside out: the type fault, then the member key, then the
    // zero-based index (two elements added, so 2 - 1 = 1), then the outer key.
    EXPECT_EQ(r.error().message(), "lists: [1]: isDeleted: want a JSON boolean, got number");

    // Reusing b after a failure is fine because only the error is compared. No index appears,
    // since entering the array fails before any element is read.
    r = decode(R"({"lists":{"id":"a"}})", b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lists: want a JSON array, got object");

    r = decode(R"({"tags":["a",1]})", b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tags: [1]: want a JSON string, got number");
}

TEST(Decode, LargeBodiesAndLongEscapedStrings) {
    std::string body = R"({"lists":[)";
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; ++i) {
        // The comma goes before every element but the first, because a trailing comma is a syntax
        // error.
        if (i > 0) body += ',';
        body += R"({"id":"id-)" + std::to_string(i) + R"(","name":"caf\u00e9","order":)" +
                std::to_string(i) + "}";
    }
    body += R"(],"tags":[")";
    // Long enough that the parser hands the unescaped text over in several parts.
    for (int i = 0; i < 10000; ++i) body += "\\u00e9";
    body += R"("]})";

    Batch b;
    auto r = decode(body, b);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(b.lists.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(b.lists.back().id, "id-" + std::to_string(kCount - 1));
    EXPECT_EQ(b.lists.back().order, kCount - 1);
    EXPECT_EQ(b.lists[123].name, "caf\xC3\xA9");
    ASSERT_EQ(b.tags.size(), 1u);
    // Each six-character escape becomes two UTF-8 bytes, so 60000 characters of body must yield
    // exactly 20000 bytes, with no part lost or repeated.
    std::string want;
    for (int i = 0; i < 10000; ++i) want += "\xC3\xA9";
    EXPECT_EQ(b.tags[0], want);
}

// A record member read by a callback, here keeping a number's exact spelling.
struct Priced {
    std::string id;
    std::string amountText;
};

base::Result<void> decodeJson(Reader& r, Priced& p) {
    // Member::call keeps only the address of the callable, so this must outlive the decodeObject
    // call below.
    auto readAmount = [&p](Reader& in) -> base::Result<void> {
        auto text = in.readNumberText();
        if (!text) return text.error();
        // Copies the text, because the view is valid only while decode() runs.
        p.amountText = *text;
        return {};
    };
    return decodeObject(r, {{"id", p.id}, Member::call("amount", readAmount)});
}

TEST(Decode, CallbackMembersSeeTheRawValue) {
    Priced p;
    ASSERT_TRUE(decode(R"({"amount":1.50,"id":"a"})", p));
    // The trailing zero shows that the text was not passed through a floating-point value.
    EXPECT_EQ(p.amountText, "1.50");
    EXPECT_EQ(p.id, "a");
    auto r = decode(R"({"amount":"1"})", p);
    ASSERT_FALSE(r);
    // An error returned by a callback gets the same key prefix as one from an ordinary member.
    EXPECT_EQ(r.error().message(), "amount: want a JSON number, got string");
}

}  // namespace
}  // namespace wgk::json
