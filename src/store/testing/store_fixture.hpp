#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "postgres/testing/pool_fixture.hpp"
#include "store/db.hpp"

namespace wgk::store::testing {

/// The suite's fresh database with the server's schema; every test starts with empty tables.
class StoreFixture : public postgres::testing::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        pool_ = openPool();
        ASSERT_NE(pool_, nullptr);
        DB db(pool_);
        auto schema = run(db.initSchema());
        ASSERT_TRUE(schema) << schema.error().message();
        sql("ALTER TABLE notifications DROP CONSTRAINT IF EXISTS no_inserts; "
            "TRUNCATE lists, fields, items, item_values, notifications, api_tokens");
    }

    /// Runs a script of literal statements; a failure fails the test.
    void sql(std::string_view script) {
        auto r = run(pool_->execScript(script));
        ASSERT_TRUE(r) << script << ": " << r.error().message();
    }

    /// One statement's rows; a failure fails the test and gives no rows.
    postgres::Rows query(std::string_view statement, const postgres::Params& p = {}) {
        auto r = run(pool_->exec(statement, p));
        EXPECT_TRUE(r) << statement << ": " << r.error().message();
        return r ? *r : postgres::Rows();
    }

    /// The first column of every row, joined by ",": compact to compare.
    std::string column(std::string_view statement) {
        const auto rows = query(statement);
        std::string out;
        for (int i = 0; i < rows.size(); ++i) {
            if (i > 0) out += ',';
            out += rows.text(i, 0);
        }
        return out;
    }

    postgres::Pool& pool() { return *pool_; }

    std::shared_ptr<postgres::Pool> pool_;
};

template <class T>
std::string joinIds(const std::vector<T>& records) {
    std::string out;
    for (const auto& r : records) {
        if (!out.empty()) out += ',';
        out += r.id;
    }
    return out;
}

}  // namespace wgk::store::testing
