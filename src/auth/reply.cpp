/*
 * Builds the auth replies and decides whether a request may have its body read as JSON. Success
 * and error replies share one content type, and a failed Veyra call is turned into either Veyra's
 * own answer or a general 500. The media type is parsed by small helpers that each consume the
 * front of a string view, so they must be called in the order of the header's grammar.
 */
#include "auth/reply.hpp"

#include "auth/errors.hpp"
#include "base/text.hpp"
#include "http/headers.hpp"
#include "http/json_reply.hpp"

namespace wgk::auth {

namespace {

// Accepts printable ASCII except the listed separators. Spaces, control characters and bytes from
// 0x7f up end a token.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Removes the longest run of token characters from the front of s. An empty result means that no
// token starts there, and s is then unchanged.
std::string_view takeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    const auto token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A quoted-string value with backslash escapes; false when it is not closed.
bool skipQuoted(std::string_view& s) {
    // Starts at 1 because the caller has already seen the opening quote at 0.
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // Steps over the escaped character, so an escaped quote does not close the string.
            ++i;
        } else if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

http::Response proxyJsonResponse(unsigned status, std::string encoded) {
    return http::jsonResponse(status, std::move(encoded), http::kJsonUtf8ContentType);
}

http::Response writeProxyError(unsigned status, std::string_view message) {
    return http::jsonErrorResponse(
        status, message, http::kJsonUtf8ContentType, http::ErrorKeys::kErrorAndMessage);
}

http::Response writeVeyraError(const authclient::CallError& err, std::string_view fallback) {
    // Only an answer from Veyra's API has a status and message to pass on; other failures get the
    // caller's fallback text.
    if (const auto api = authclient::asApiError(err)) {
        return writeProxyError(static_cast<unsigned>(api->statusCode), api->message);
    }
    return writeProxyError(500, fallback);
}

std::optional<http::Response> refuseCrossSite(const http::Request& req) {
    if (req.header("Sec-Fetch-Site") == "cross-site") {
        return writeProxyError(403, kErrCrossSiteRequest);
    }
    return std::nullopt;
}

bool isJsonMediaType(std::string_view contentType) {
    std::string_view s = base::trimSpaceTab(contentType);
    const auto type = takeToken(s);
    // In "application/json; charset=utf-8" the first token stops at "/", as that is a separator.
    // "/json" fails here for its empty type.
    if (type.empty() || s.empty() || s.front() != '/') return false;
    s.remove_prefix(1);
    const auto subtype = takeToken(s);
    if (subtype.empty()) return false;
    // Parameters must be well formed even though none of them matters here.
    for (s = base::trimSpaceTab(s); !s.empty(); s = base::trimSpaceTab(s)) {
        if (s.front() != ';') return false;
        s = base::trimSpaceTab(s.substr(1));
        if (s.empty()) break;  // a trailing ";" is tolerated
        // No space may stand before "=", so "charset =utf-8" is refused.
        if (takeToken(s).empty() || s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            if (!skipQuoted(s)) return false;
        } else if (takeToken(s).empty()) {
            return false;
        }
    }
    // Compared as whole tokens, so "application/json5" does not match.
    return base::equalsIgnoringAsciiCase(type, "application") &&
           base::equalsIgnoringAsciiCase(subtype, "json");
}

std::optional<base::Error> checkProxyJsonRequest(const http::Request& req) {
    // Gives an error value where refuseCrossSite gives a reply, because decodeProxyJSON has to
    // return it through its Result.
    if (req.header("Sec-Fetch-Site") == "cross-site") {
        return base::Error(base::Errc::kInvalid, std::string(kErrCrossSiteRequest));
    }
    if (!isJsonMediaType(req.header("Content-Type"))) {
        return base::Error(base::Errc::kInvalid, std::string(kErrJsonContentType));
    }
    return std::nullopt;
}

}  // namespace wgk::auth
