#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "authclient/cookie.hpp"
#include "base/testing/fuzz_check.hpp"
#include "base/text.hpp"

namespace wgk::authclient {
namespace {

using base::testing::fuzzCheck;

// What serializeCookie keeps of an attribute value.
std::string printable(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c >= 0x20 && c < 0x7f && c != ';') out += c;
    }
    return out;
}

// A forwarded cookie must mean to the browser what the identity service's cookie meant.
void checkForwarding(const Cookie& c) {
    const auto text = serializeCookie(c);
    fuzzCheck(text.has_value(), "a parsed cookie serialises");
    for (const char ch : *text) {
        fuzzCheck(ch >= 0x20 && ch < 0x7f, "a serialised cookie is printable ASCII");
    }
    const auto back = parseSetCookie(*text);
    fuzzCheck(back.has_value(), "a serialised cookie parses");
    fuzzCheck(back->name == c.name && back->value == c.value, "name and value survive");
    fuzzCheck(back->secure == c.secure && back->httpOnly == c.httpOnly, "flags survive");
    fuzzCheck(back->sameSite == c.sameSite, "SameSite survives");
    fuzzCheck(back->maxAge == c.maxAge, "Max-Age survives");
    fuzzCheck(back->expires == c.expires, "Expires survives");
    fuzzCheck(back->path == base::trimAsciiSpace(printable(c.path)), "Path survives");
    fuzzCheck(back->domain.empty() || back->domain == c.domain, "Domain survives or is dropped");
    // Unknown attributes go out whole or not at all, and come back as unknown attributes.
    std::vector<std::string> unparsed;
    for (const auto& a : c.unparsed) {
        if (printable(a) == a) unparsed.push_back(a);
    }
    fuzzCheck(back->unparsed == unparsed, "unknown attributes survive as unknown attributes");
    // Once forwarded, a cookie forwards unchanged (the first pass may drop bytes and spaces).
    const auto again = serializeCookie(*back);
    const auto third = parseSetCookie(again.value());
    fuzzCheck(third && serializeCookie(*third) == again,
              "serialising a forwarded cookie is stable");
}

}  // namespace
}  // namespace wgk::authclient

// One "Set-Cookie" value per line, as a response with several of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::authclient;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> headers;
    while (true) {
        const auto nl = input.find('\n');
        headers.push_back(input.substr(0, nl));
        if (nl == std::string_view::npos) break;
        input.remove_prefix(nl + 1);
    }
    for (const Cookie& c : parseSetCookies(headers)) checkForwarding(c);
    return 0;
}
