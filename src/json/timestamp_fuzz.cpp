#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/fuzz_check.hpp"
#include "json/timestamp.hpp"
#include "json/utf8.hpp"

namespace wgk::json {
namespace {

using base::testing::fuzzCheck;

// The C library's reading of the same decimal text, truncated the same way: nullopt when it
// does not read all of it or the value has no int64.
std::optional<std::int64_t> oracle(const std::string& text) {
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
}

bool isPlainStringContent(std::string_view s) {
    for (const char c : s) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return isValidUtf8(s);
}

}  // namespace
}  // namespace wgk::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::json;
    using wgk::base::testing::fuzzCheck;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto parsed = parseTimestamp(text);
    const auto want = oracle(text);
    fuzzCheck(parsed.has_value() == want.has_value(), "reads the decimal numbers strtod reads");
    if (parsed) {
        fuzzCheck(*parsed == *want, "truncates as strtod and trunc do");
        const std::string again = std::to_string(*parsed);
        const auto reparsed = parseTimestamp(again);
        fuzzCheck(reparsed && *reparsed == *parsed, "a parsed timestamp re-parses to itself");
        const auto raw = readTimestamp(again);
        fuzzCheck(raw && *raw == *parsed, "its JSON number reads the same");
    }

    // The same text as a JSON string's content reads as parseTimestamp does.
    if (isPlainStringContent(text)) {
        const auto quoted = readTimestamp("\"" + text + "\"");
        fuzzCheck(quoted.has_value() == parsed.has_value(), "a JSON string reads like its text");
        if (quoted) fuzzCheck(*quoted == *parsed, "a JSON string reads like its text");
    }

    // As raw JSON text the value goes through the number reader unless it is a string or null.
    const auto raw = readTimestamp(text);
    if (parsed && raw) fuzzCheck(*raw == *parsed, "raw and string readings agree");
    return 0;
}
