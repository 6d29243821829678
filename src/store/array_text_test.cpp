/*
 * Checks how values become PostgreSQL array text and how a sequence is cut into runs by size.
 */
#include "store/detail/array_text.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace wgk::store {
namespace {

TEST(ArrayText, QuotesEveryElement) {
    detail::ArrayText a;
    for (const char* s : {"", "NULL", "a\"b", "c\\d", "{x,y}", " sp "}) a.text(s);
    EXPECT_EQ(a.finish(), R"({"","NULL","a\"b","c\\d","{x,y}"," sp "})");
    // The second finish shows that the first one emptied the builder for reuse.
    EXPECT_EQ(a.finish(), "{}");
    a.integer(-5);
    a.integer(9223372036854775807);
    EXPECT_EQ(a.finish(), "{-5,9223372036854775807}");
}

TEST(ArrayText, SplitsRunsByBytes) {
    const std::vector<std::size_t> sizes = {4, 4, 4, 20, 1, 1};
    const auto runs =
        detail::splitByBytes(sizes.size(), 10, [&](std::size_t i) { return sizes[i]; });
    // With a limit of 10, 4 + 4 = 8 fits and a third 4 would make 12. The 20 is over the limit by
    // itself and still gets a run of its own.
    const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 2}, {2, 3}, {3, 4}, {4, 6}};
    EXPECT_EQ(runs, want);
    EXPECT_TRUE(detail::splitByBytes(0, 10, [](std::size_t) { return 1; }).empty());
}

}  // namespace
}  // namespace wgk::store
