#include <gtest/gtest.h>

#include "api/web_data.hpp"
#include "http/request.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::api {
namespace {

class WebDataTest : public store::testing::StoreFixture {};

// The handler writes the values straight from the read's rows, piece by piece as they arrive;
// the text must be exactly what the records would give, whatever the cells hold and however
// many pieces the values take.
TEST_F(WebDataTest, FeedFromRowsMatchesTheFeedFromRecords) {
    sql("INSERT INTO lists VALUES ('L1', 'A <&> \u2028', 1, 100, 0), ('L2', 'B', 1, 200, 0);"
        "INSERT INTO fields VALUES ('F1', 'Name', 'text', NULL, 'start', 'L1', 0, 1, 150, 0);"
        "INSERT INTO items VALUES ('I1', 'L1', 1, 120, 0), ('I2', 'L2', 1, -5, 0),"
        " ('I3', 'L2', 1, 220, 1);"
        "INSERT INTO item_values VALUES ('V1', 'I1', 'F1', 'quote \" back \\ tab \t', 300),"
        " ('V2', 'I2', 'F1', NULL, -7), ('V3', 'I3', 'F1', 'x', 9000),"
        " ('V4', 'I2', 'F1', '\U0001F600 \u00e9', 9223372036854775807)");
    store::DB db(pool_);
    struct Case {
        const char* name;
        const char* more;  // added to what the cases before left
        std::size_t values;
    };
    const Case cases[] = {
        {"cells of every kind", "", 3},  // V3's item is deleted
        {"values over several pieces",
         "INSERT INTO item_values SELECT 'W' || n, 'I' || (1 + n % 2), 'F1', 'w' || n, n % 977 "
         "FROM generate_series(1, 40000) n",
         40003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.more != 0) sql(c.more);
        auto rows = run(readWebData(db));
        ASSERT_TRUE(rows) << rows.error().message();
        ASSERT_EQ(rows->values.size(), c.values);
        const WebDataBody want = buildWebData(*rows);

        http::Request req("GET", "/web/data", {});
        const http::Response res = run(handleWebData(db, req));
        ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
        EXPECT_EQ(res.headers.get("ETag"), want.etag);
        // The reply is head, the time of the reply, tail.
        ASSERT_TRUE(res.body.starts_with(want.head)) << res.body.substr(0, 200);
        const auto tail = res.body.find(",\"values\":[");
        ASSERT_NE(tail, std::string::npos);
        std::string_view got(res.body);
        got.remove_prefix(tail);
        if (got.ends_with('\n')) got.remove_suffix(1);
        EXPECT_TRUE(got == want.tail) << "the values differ";
    }
}

}  // namespace
}  // namespace wgk::api
