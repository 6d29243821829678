/*
 * Sets the two retry variables from a table of texts, reads the options once per row and compares
 * both fields. The variables belong to the whole process, so each row puts back the old values
 * before the next one starts.
 */
#include "postgres/startup_retry.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace wgk::postgres {
namespace {

// Sets (or unsets) a variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* key, std::optional<std::string> value) : key_(key) {
        // The old text is copied before the variable changes, since setenv or unsetenv may
        // invalidate the pointer from getenv. old_ stays empty when the variable was unset, and
        // the destructor then unsets it again.
        if (const char* old = std::getenv(key)) old_ = old;
        if (value) {
            ::setenv(key, value->c_str(), 1);
        } else {
            ::unsetenv(key);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(key_, old_->c_str(), 1);
        } else {
            ::unsetenv(key_);
        }
    }

private:
    // Just the pointer is kept, so the key must outlive this object; the test passes string
    // literals.
    const char* key_;
    std::optional<std::string> old_;
};

TEST(StartupRetryOptionsFromEnv, AppliesDefaultsAndFloors) {
    struct Case {
        const char* name;
        std::optional<std::string> interval;
        std::optional<std::string> attempts;
        long long wantIntervalMs;
        long long wantAttempts;
    };
    // Text that is not a whole number gives the default, not the floor: "100ms" yields 5000, while
    // "100" yields 250.
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, 5000, 0},
        {"empty", "", "", 5000, 0},
        {"plain", "1000", "3", 1000, 3},
        {"padded", "  750 ", "\t2\n", 750, 2},
        {"plus sign", "+600", "+1", 600, 1},
        {"below the floor", "100", "1", 250, 1},
        {"zero interval", "0", "0", 250, 0},
        {"negative", "-5", "-4", 250, 0},
        {"not a number", "abc", "three", 5000, 0},
        {"trailing junk", "100ms", "3x", 5000, 0},
        {"double sign", "+-300", "--3", 5000, 0},
        {"decimal", "1.5", "2.0", 5000, 0},
        {"overflow", "99999999999999999999", "99999999999999999999", 5000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv interval("DB_INIT_RETRY_INTERVAL_MS", c.interval);
        ScopedEnv attempts("DB_INIT_RETRY_MAX_ATTEMPTS", c.attempts);
        const auto opts = StartupRetryOptionsFromEnv();
        EXPECT_EQ(opts.interval.count(), c.wantIntervalMs);
        EXPECT_EQ(opts.maxAttempts, c.wantAttempts);
    }
}

}  // namespace
}  // namespace wgk::postgres
