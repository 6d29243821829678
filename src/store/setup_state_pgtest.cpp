/*
 * Runs the setup claim against a real database: one claim through its whole cycle, eight claims at
 * once, and the error prefixes. The helpers wait for one call at a time, while the concurrent test
 * drives the io_context itself.
 */
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "store/setup_state.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::store {
namespace {

class SetupStateTest : public testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // StoreFixture does not empty this table, so a claim left by an earlier test would
        // otherwise still hold.
        sql("TRUNCATE tessary_setup_state");
    }

    bool claimed() {
        auto r = run(IsSetupClaimed(pool()));
        EXPECT_TRUE(r) << r.error().message();
        return r && *r;
    }

    bool claim() {
        auto r = run(TryClaimSetup(pool()));
        EXPECT_TRUE(r) << r.error().message();
        return r && *r;
    }
};

TEST_F(SetupStateTest, ClaimIsWonOnceUntilReleased) {
    EXPECT_FALSE(claimed());
    EXPECT_TRUE(claim());
    EXPECT_TRUE(claimed());
    EXPECT_EQ(column("SELECT claimed_at IS NOT NULL FROM tessary_setup_state"), "t");
    EXPECT_FALSE(claim());

    ASSERT_TRUE(run(UnclaimSetup(pool())));
    EXPECT_FALSE(claimed());
    EXPECT_EQ(column("SELECT claimed_at IS NULL FROM tessary_setup_state"), "t");
    EXPECT_TRUE(claim());
    EXPECT_EQ(column("SELECT count(*) FROM tessary_setup_state"), "1");

    // Releasing when there is no row is not an error.
    sql("TRUNCATE tessary_setup_state");
    EXPECT_TRUE(run(UnclaimSetup(pool())));
    EXPECT_FALSE(claimed());
}

TEST_F(SetupStateTest, OneOfManyConcurrentClaimsWins) {
    std::vector<std::future<base::Result<bool>>> claims;
    for (int i = 0; i < 8; ++i) {
        claims.push_back(asio::co_spawn(ioc_, TryClaimSetup(pool()), asio::use_future));
    }
    int won = 0;
    for (auto& f : claims) {
        // An io_context that ran out of work stays stopped until restarted, and run_one_for would
        // then return at once. Running it for one future also moves the other claims on, so later
        // ones may be ready already.
        ioc_.restart();
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ioc_.run_one_for(std::chrono::milliseconds(50));
        }
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message();
        won += *r ? 1 : 0;
    }
    EXPECT_EQ(won, 1);
}

TEST_F(SetupStateTest, FailuresCarryTheirPrefix) {
    // The next SetUp creates the table again through initSchema, before its TRUNCATE needs it.
    sql("DROP TABLE tessary_setup_state");
    auto check = run(IsSetupClaimed(pool()));
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().message().starts_with("check setup claim: "))
        << check.error().message();
    auto claimResult = run(TryClaimSetup(pool()));
    ASSERT_FALSE(claimResult);
    EXPECT_TRUE(claimResult.error().message().starts_with("claim setup: "));
    auto release = run(UnclaimSetup(pool()));
    ASSERT_FALSE(release);
    EXPECT_TRUE(release.error().message().starts_with("unclaim setup: "));
}

}  // namespace
}  // namespace wgk::store
