/*
 * Normalises account names and emails and checks passwords, handing back either the value to use
 * or a kInvalid error. Trimming and lower-casing come before the checks, so limits apply to the
 * value that is returned, not to the raw input.
 */
#include "auth/input_rules.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "http/rate_limit.hpp"

namespace wgk::auth {

namespace {

constexpr std::size_t kMaxUsernameChars = 64;
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMinPasswordChars = 8;
constexpr std::size_t kMaxPasswordBytes = 72;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9 and only C3
// counts, giving 1.
std::size_t codePoints(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

base::Error invalid(std::string_view message) {
    return base::Error(base::Errc::kInvalid, std::string(message));
}

}  // namespace

base::Result<std::string> normalizeProxyUsername(std::string_view username) {
    std::string name = std::string(base::trimUnicodeSpace(username));
    if (name.empty()) return name;
    if (codePoints(name) > kMaxUsernameChars) return invalid("username is too long");
    if (name.find('@') != std::string::npos) return invalid("username cannot contain @");
    return name;
}

base::Result<std::string> normalizeProxyEmail(std::string_view email) {
    std::string address = http::lowerUnicode(base::trimUnicodeSpace(email));
    if (address.find('@') == std::string::npos || address.size() > kMaxEmailBytes) {
        return invalid("a valid email is required");
    }
    return address;
}

base::Result<void> validateProxyPassword(std::string_view password) {
    // The minimum counts code points and the maximum counts bytes: 25 three-byte characters pass
    // the first test but fail the second at 75 bytes.
    if (codePoints(password) < kMinPasswordChars) {
        return invalid("Password must be at least 8 characters.");
    }
    if (password.size() > kMaxPasswordBytes) return invalid("Password must be at most 72 bytes.");
    return {};
}

}  // namespace wgk::auth
