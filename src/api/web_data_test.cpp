/*
 * Checks, without a database, how a client's tag header is compared and how rows become the text
 * of the web feed. Small builders make rows in which just the ids, parents and update times vary,
 * and buildWebData turns them into a head, a tail and a tag. The tests compare that text directly
 * or pick times out of it rather than parse it as JSON.
 */
#include "api/web_data.hpp"

#include <gtest/gtest.h>

#include "store/api_tokens.hpp"

namespace wgk::api {
namespace {

// Weak on purpose: the cases expect the same opaque part to match with or without W/ in the
// header.
constexpr std::string_view kTag = R"(W/"abc123")";

TEST(EtagMatches, WeakComparisonOverTheWholeHeader) {
    struct Case {
        const char* header;
        bool matches;
    };
    // The star counts only when it is the whole header apart from spaces, so `"zzz", *` fails.
    // Letter case matters in both the prefix and the quoted part, and a tag without quotes matches
    // nothing.
    const Case cases[] = {
        {R"(W/"abc123")", true},
        {R"("abc123")", true},
        {"*", true},
        {"  *  ", true},
        {R"("zzz", W/"abc123" , "yyy")", true},
        {R"( "abc123" )", true},
        {"abc123", false},
        {R"(W/"ABC123")", false},
        {R"("abc12")", false},
        {R"("zzz", *)", false},
        {"", false},
        {"   ", false},
        {",,", false},
        {R"(w/"abc123")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(etagMatches(c.header, kTag), c.matches) << c.header;
}

store::List list(std::string id, std::int64_t updatedAt) {
    return store::List{std::move(id), "n", json::Timestamp{1}, json::Timestamp{updatedAt}, false};
}

store::Item item(std::string id, std::string listId, std::int64_t updatedAt) {
    return store::Item{
        std::move(id), std::move(listId), json::Timestamp{1}, json::Timestamp{updatedAt}, false};
}

store::Field field(std::string id, std::string listId, std::int64_t updatedAt) {
    store::Field f;
    f.id = std::move(id);
    f.listId = std::move(listId);
    f.updatedAt.ms = updatedAt;
    return f;
}

// The field id "f" belongs to none of the fields built here, so a value can be tied to a list only
// through its item.
store::ItemValue value(std::string id, std::string itemId, std::int64_t updatedAt) {
    return store::ItemValue{std::move(id), std::move(itemId), "f", "v", json::Timestamp{updatedAt}};
}

// The "effectiveUpdatedAt" members in list order, read back from the text.
std::vector<std::int64_t> effectiveTimes(const std::string& text) {
    std::vector<std::int64_t> out;
    constexpr std::string_view kKey = "\"effectiveUpdatedAt\":";
    for (auto pos = text.find(kKey); pos != std::string::npos; pos = text.find(kKey, pos + 1)) {
        // stoll stops at the first character after the number, so the rest of the text does no
        // harm, and it keeps a minus sign.
        out.push_back(std::stoll(text.substr(pos + kKey.size())));
    }
    return out;
}

TEST(BuildWebData, EffectiveTimeTakesTheLatestLiveChildOfEachList) {
    WebDataRows rows;
    rows.lists = {list("own", 500),
                  list("byField", 10),
                  list("byItem", 10),
                  list("byValue", 10),
                  list("empty", 7),
                  list("negative", -3)};
    // Times of 0 or below raise no list, not even one whose own time is below them.
    rows.fields = {field("f1", "byField", 600),
                   field("f2", "own", -5),
                   field("f3", "byValue", 0),
                   field("f4", "negative", -1)};
    rows.items = {item("i1", "byItem", 700), item("i2", "byValue", 20), item("i3", "own", 100)};
    // "gone" is the value of an item that is not live: listed, but it raises no list.
    rows.values = {value("v1", "i2", 800), value("v2", "gone", 9999), value("v3", "i3", 400)};

    const WebDataBody body = buildWebData(rows);
    // "own" keeps 500 over its item's 100 and value's 400, while "byValue" passes its item's 20
    // and takes 800 from v1, which belongs to i2. "negative" stays at -3 although its field has
    // -1.
    EXPECT_EQ(effectiveTimes(body.head), (std::vector<std::int64_t>{500, 600, 700, 800, 7, -3}));
    EXPECT_NE(body.tail.find(R"("id":"v2")"), std::string::npos);
    // The hash covers head and tail joined, without the reply time that goes between them, so
    // unchanged data keeps its tag.
    EXPECT_EQ(body.etag, "W/\"" + store::hashToken(body.head + body.tail) + "\"");
}

TEST(BuildWebData, EmptyFeedIsSortedCompactJsonWithAStableTag) {
    const WebDataBody body = buildWebData({});
    EXPECT_EQ(body.head + body.tail,
              R"({"fields":[],"items":[],"lists":[],)"
              R"("stats":{"fields":0,"items":0,"lists":0,"values":0},"values":[]})");
    EXPECT_EQ(buildWebData({}).etag, body.etag);
    EXPECT_TRUE(body.etag.starts_with("W/\""));
    // W/ takes 2 characters, the quotes 1 each and the hash 64.
    EXPECT_EQ(body.etag.size(), 2 + 1 + 64 + 1);
}

TEST(BuildWebData, TagFollowsEveryChangeOfTheData) {
    WebDataRows rows;
    rows.lists = {list("l", 1)};
    rows.items = {item("i", "l", 2)};
    rows.values = {value("v", "i", 3)};
    const std::string before = buildWebData(rows).etag;
    // The update time stays at 3, so a tag built from times alone would fail here.
    rows.values[0].value = "w";
    const std::string edited = buildWebData(rows).etag;
    EXPECT_NE(before, edited);
    rows.values.clear();
    EXPECT_NE(buildWebData(rows).etag, edited);
}

}  // namespace
}  // namespace wgk::api
