/*
 * Checks token hashing against two fixed digests, then draws 200 tokens and checks their length,
 * alphabet and that none repeats.
 */
#include "store/api_tokens.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace wgk::store {
namespace {

TEST(HashToken, IsLowercaseHexSHA256) {
    EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomToken, IsFortyThreeUrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // ASSERT ends the test on failure, so the dereferences below need a token that exists.
        auto token = randomToken();
        ASSERT_TRUE(token) << token.error().message();
        ASSERT_EQ(token->size(), 43u) << *token;
        EXPECT_EQ(token->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << *token;
        seen.insert(*token);
    }
    // A repeated token would collapse in the set and leave fewer than 200.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace wgk::store
