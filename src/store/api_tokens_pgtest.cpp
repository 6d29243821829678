/*
 * Tests the token functions against a real api_tokens table. The fixture helpers owner and has run
 * the lookups and turn their results into plain values that the tests compare. Apart from the
 * normal cases, the tests cover owner 0, a replacement that fails halfway, a guarded read with and
 * without matching rows, and a missing table.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/api_tokens.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

class ApiTokensTest : public testing::StoreFixture {
protected:
    // An unknown digest and a failed query both give nullopt, but the failed query also fails the
    // test through EXPECT_TRUE.
    std::optional<std::int64_t> owner(std::string digest) {
        auto r = run(getAPITokenUserID(pool(), digest));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::nullopt;
    }

    bool has(std::int64_t userId) {
        auto r = run(hasAPIToken(pool(), userId));
        EXPECT_TRUE(r) << r.error().message();
        return r && *r;
    }
};

// User 0 must come back as a present value 0; code testing the id for truth would take it for a
// missing token.
TEST_F(ApiTokensTest, OwnerZeroIsAnOwnerAndAMissingDigestIsNot) {
    EXPECT_EQ(owner(hashToken("unknown")), std::nullopt);
    EXPECT_FALSE(has(0));
    ASSERT_TRUE(run(regenerateAPIToken(pool(), 0, hashToken("t0"))));
    EXPECT_EQ(owner(hashToken("t0")), std::optional<std::int64_t>(0));
    EXPECT_TRUE(has(0));
    EXPECT_FALSE(has(7));
}

TEST_F(ApiTokensTest, RegenerateReplacesOnlyTheOwnersTokens) {
    // User 8 is a bystander: its digest must survive the two replacements for user 7. These
    // digests are plain words, since the functions store the text they are given.
    ASSERT_TRUE(run(regenerateAPIToken(pool(), 8, "other")));
    // Tokens of an earlier release may number several per owner.
    sql("INSERT INTO api_tokens (user_id, token_hash) VALUES (7, 'old1'), (7, 'old2')");
    ASSERT_TRUE(run(regenerateAPIToken(pool(), 7, "first")));
    ASSERT_TRUE(run(regenerateAPIToken(pool(), 7, "second")));
    EXPECT_EQ(owner("old1"), std::nullopt);
    EXPECT_EQ(owner("first"), std::nullopt);
    EXPECT_EQ(owner("second"), std::optional<std::int64_t>(7));
    EXPECT_EQ(owner("other"), std::optional<std::int64_t>(8));
    EXPECT_TRUE(has(7));
    EXPECT_EQ(column("SELECT token_hash FROM api_tokens WHERE user_id = 7"), "second");
}

TEST_F(ApiTokensTest, FailedRegenerateKeepsTheOldToken) {
    ASSERT_TRUE(run(regenerateAPIToken(pool(), 7, "mine")));
    ASSERT_TRUE(run(regenerateAPIToken(pool(), 8, "taken")));
    // The insert fails on the unique digest after the delete already ran.
    auto r = run(regenerateAPIToken(pool(), 7, "taken"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("insert API token: ", 0), 0u) << r.error().message();
    // 23505 is the unique violation; the rollback must bring back the deleted row of user 7, so
    // "mine" is still found.
    EXPECT_EQ(r.error().sqlstate(), "23505");
    EXPECT_EQ(owner("mine"), std::optional<std::int64_t>(7));
    EXPECT_EQ(owner("taken"), std::optional<std::int64_t>(8));
}

TEST_F(ApiTokensTest, AGuardedReadGivesTheOwnerAndTheReadAlone) {
    ASSERT_TRUE(run(regenerateAPIToken(pool(), 7, hashToken("t"))));
    sql("INSERT INTO lists VALUES ('a', 'A', 1, 2, 0), ('b', 'B', 1, 2, 0)");
    // Two parameters of its own: the digest goes third.
    const std::string sql =
        guardedReadSql("SELECT id, name FROM lists WHERE id IN ($1, $2) ORDER BY id");
    struct Case {
        const char* name;
        const char* token;
        const char* id;
        std::optional<std::int64_t> owner;
        std::string ids;  // the read's first column, joined
    };
    // The second parameter is "b" throughout, so an id of "a" matches both rows and "x" matches b
    // alone. The unknown token hides the rows even though the read itself would find them.
    const Case cases[] = {
        {"valid token, rows found", "t", "a", 7, "a,b"},
        {"valid token, one found", "t", "x", 7, "b"},
        {"unknown token", "u", "a", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        postgres::Params p;
        p.add(c.id).add("b").add(hashToken(c.token));
        auto rows = run(pool().exec(sql, p));
        ASSERT_TRUE(rows) << rows.error().message();
        TokenOwnerAndRead got = ownerAndRead(*rows);
        ASSERT_TRUE(got.owner) << got.owner.error().message();
        EXPECT_EQ(*got.owner, c.owner);
        ASSERT_TRUE(got.read) << got.read.error().message();
        std::string ids;
        for (int r = 0; r < got.read->size(); ++r) {
            ids += (r > 0 ? "," : "") + std::string(got.read->text(r, 0));
        }
        EXPECT_EQ(ids, c.ids);
    }
    // A read that finds nothing gives no rows, as it would alone.
    postgres::Params p;
    // Neither x nor y exists, so the join gives one row with a NULL found: the owner is 7 and the
    // read is empty.
    p.add("x").add("y").add(hashToken("t"));
    auto rows = run(pool().exec(sql, p));
    ASSERT_TRUE(rows) << rows.error().message();
    TokenOwnerAndRead none = ownerAndRead(*rows);
    ASSERT_TRUE(none.owner);
    EXPECT_EQ(*none.owner, std::optional<std::int64_t>(7));
    ASSERT_TRUE(none.read);
    EXPECT_TRUE(none.read->empty());
}

TEST_F(ApiTokensTest, DatabaseErrorsCarryTheirPrefix) {
    sql("ALTER TABLE api_tokens RENAME TO api_tokens_away");
    auto get = run(getAPITokenUserID(pool(), "d"));
    auto check = run(hasAPIToken(pool(), 1));
    auto regen = run(regenerateAPIToken(pool(), 1, "d"));
    // The table gets its name back before the assertions, because a failing ASSERT would return
    // and leave it renamed.
    sql("ALTER TABLE api_tokens_away RENAME TO api_tokens");
    struct Case {
        const char* prefix;
        base::Error err;
    };
    ASSERT_FALSE(get);
    ASSERT_FALSE(check);
    ASSERT_FALSE(regen);
    // regen stops at its first statement, so its error names the delete and not the insert. 42P01
    // reports a table that does not exist.
    const Case cases[] = {
        {"get API token owner: ", get.error()},
        {"check API token: ", check.error()},
        {"delete old API token: ", regen.error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(c.err.message().rfind(c.prefix, 0), 0u) << c.err.message();
        EXPECT_EQ(c.err.sqlstate(), "42P01");
    }
}

}  // namespace
}  // namespace wgk::store
