/*
 * Builds the dashboard's Content-Security-Policy from the page's own text. A regular expression
 * walks the page for script elements; each non-empty body without a src attribute has its line
 * ends normalised and is hashed, and the hashes are joined into the script-src directive. The
 * compiled patterns are one shared static, built on first use and only read afterwards.
 */
#include "webui/csp.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <re2/re2.h>

namespace wgk::webui {

namespace {

RE2::Options patternOptions() {
    // Latin-1 makes the patterns work on bytes: a page with invalid UTF-8 still has its
    // scripts found, and none of the patterns depends on multi-byte characters.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

struct Patterns {
    // Group 1 is the attribute text, group 2 the body. The lazy .*? stops at the first closing
    // tag, the s flag lets it cross line breaks, and \b keeps out names such as <scripts>.
    RE2 scriptElement{R"((?is)<script\b([^>]*)>(.*?)</script\s*>)", patternOptions()};
    RE2 scriptSrcAttribute{R"((?i)\bsrc\s*=)", patternOptions()};

    Patterns() {
        if (!scriptElement.ok() || !scriptSrcAttribute.ok()) {
            throw std::logic_error("webui: script patterns do not compile");
        }
    }
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// CRLF and lone CR both become LF, in one pass.
std::string htmlNewlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out.push_back(s[i]);
            continue;
        }
        out.push_back('\n');
        // "\r\r\n" gives two line feeds: the first CR stands alone, the second takes the LF with
        // it.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

std::string sha256Source(std::string_view content) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
    // The 32 digest bytes need 4 * ((32 + 2) / 3) = 44 characters; the extra byte is for the NUL
    // that EVP_EncodeBlock appends and does not count in n.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), n) + "'";
}

}  // namespace

void compileScriptPatterns() {
    patterns();
}

std::vector<std::string> inlineScriptHashes(std::string_view page) {
    const auto& p = patterns();
    std::vector<std::string> out;
    re2::StringPiece text(page.data(), page.size());
    std::array<re2::StringPiece, 3> groups;
    std::size_t pos = 0;
    while (pos <= page.size() &&
           p.scriptElement.Match(text, pos, page.size(), RE2::UNANCHORED, groups.data(), 3)) {
        const auto& whole = groups[0];
        const re2::StringPiece attributes = groups[1];
        const re2::StringPiece content = groups[2];
        // The match points into page, so the pointer difference is its offset. A match is never
        // empty, so pos grows each time and the loop ends.
        pos = static_cast<std::size_t>(whole.data() - page.data()) + whole.size();
        if (RE2::PartialMatch(attributes, p.scriptSrcAttribute)) continue;
        if (content.empty()) continue;
        out.push_back(sha256Source(htmlNewlines(std::string_view(content.data(), content.size()))));
    }
    return out;
}

std::string dashboardCSP(std::string_view page) {
    std::string scriptSrc = "script-src 'self'";
    for (const auto& h : inlineScriptHashes(page)) scriptSrc += " " + h;
    return "default-src 'self'; " + scriptSrc +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
           "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
           "frame-ancestors 'none'";
}

}  // namespace wgk::webui
