#include "store/digest.hpp"

#include <gtest/gtest.h>

namespace wgk::store {
namespace {

TEST(DigestHashTest, HashesCanonicalLinesOfTheRows) {
    DigestHash h;
    // Rows as the sync reply writes them: table order, escapes the canonical form drops.
    ASSERT_TRUE(h.addRow(
        "list",
        R"({"id":"l1","name":"Caf\u00e9 \"q\"","createdAt":1,"updatedAt":2,"isDeleted":false})"));
    ASSERT_TRUE(h.addRow(
        "value",
        R"({"id":"v1","itemId":"i1","fieldId":"f1","value":"a\nb\u0001\u003c/x\u003e","updatedAt":3})"));
    EXPECT_EQ(h.rows(), 2);
    // sha256 of the lines
    //   list\t{"createdAt":1,"id":"l1","isDeleted":false,"name":"Café \"q\"","updatedAt":2}\n
    //   value\t{"fieldId":"f1","id":"v1","itemId":"i1","updatedAt":3,"value":"a\nb\u0001</x>"}\n
    const auto d = h.finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "f02044f87a3aa48d6ccb3c511e44e3efa8ac330e301e8291129fd0ab126aae92");
}

TEST(DigestHashTest, NoRowsIsTheDigestOfNothing) {
    DigestHash h;
    const auto d = h.finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DigestHashTest, RefusesARowThatIsNotJson) {
    DigestHash h;
    EXPECT_FALSE(h.addRow("list", R"({"id":"l1")"));
}

}  // namespace
}  // namespace wgk::store
