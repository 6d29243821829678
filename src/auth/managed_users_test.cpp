/*
 * Checks the timestamp formatter, the id parser and the account writer as plain functions, with no
 * Service or Veyra involved. The first two run over tables of input and expected output, and the
 * third compares the exact JSON text.
 */
#include "auth/managed_users.hpp"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace wgk::auth {
namespace {

TEST(FormatRFC3339, KeepsTheOffsetAndOnlyTheFractionDigitsThatCount) {
    struct Case {
        const char* sent;
        const char* shown;
    };
    const Case cases[] = {
        {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
        {"2024-03-05T07:08:09.000Z", "2024-03-05T07:08:09Z"},
        {"2024-03-05T07:08:09.120Z", "2024-03-05T07:08:09.12Z"},
        {"2024-03-05T07:08:09.000000001Z", "2024-03-05T07:08:09.000000001Z"},
        {"2024-03-05T07:08:09.1234567891Z", "2024-03-05T07:08:09.123456789Z"},
        {"2024-03-05T07:08:09.5+02:00", "2024-03-05T07:08:09.5+02:00"},
        {"2024-03-05T07:08:09-05:30", "2024-03-05T07:08:09-05:30"},
        {"2024-03-05T07:08:09+00:00", "2024-03-05T07:08:09Z"},
        {"0999-12-31t23:59:59z", "0999-12-31T23:59:59Z"},
    };
    // Each text goes through parseDateTime and back, so a failure can come from either side. The
    // ten-digit fraction loses its last digit in parsing, since the formatter only ever sees
    // nanoseconds.
    for (const auto& c : cases) {
        auto parsed = authclient::parseDateTime(c.sent);
        // ASSERT ends the test here, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.sent;
        EXPECT_EQ(formatRFC3339(*parsed), c.shown) << c.sent;
    }
    EXPECT_EQ(formatRFC3339(authclient::DateTime{}), "0001-01-01T00:00:00Z");
}

TEST(ParseUserId, AcceptsASignAndDigitsOnly) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;
    };
    // The largest and smallest 64-bit values must pass and one above the largest must fail, which
    // pins the overflow check.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseUserId(c.text), c.id) << c.text;
}

TEST(ManagedUserPayload, NormalisesTheRoleAndAlwaysWritesEveryMember) {
    authclient::ManagedUser user;
    user.id = 9;
    user.username = "bob";
    user.email = "";
    // The capital letter matters: "Admin" is expected to come out as "user".
    user.role = "Admin";
    json::Writer w;
    managedUserPayload(w, user);
    // The whole string is compared, so the order of the members is fixed too, and createdAt, left
    // unset, must show the zero time.
    EXPECT_EQ(w.take(),
              R"({"id":9,"username":"bob","email":"","role":"user",)"
              R"("createdAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace wgk::auth
