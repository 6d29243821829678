/*
 * Checks the hashing of a page's inline scripts and the policy built from the resulting source
 * expressions. A table feeds small pages to inlineScriptHashes and compares the whole list, so
 * order, repeats and omissions count as well as the digests. The policy tests then compare the
 * complete header text, once without a hash and once with two.
 */
#include "webui/csp.hpp"

#include <gtest/gtest.h>

namespace wgk::webui {
namespace {

using Hashes = std::vector<std::string>;

// Digests computed independently (openssl dgst -sha256 -binary | base64).
const std::string kHello = "'sha256-LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ='";
// The CRLF and lone CR cases must reach this same digest, which shows that line ends become a line
// feed before hashing.
const std::string kAB = "'sha256-fhj3NzEbLcOy8mndeDlrA1HxT7Zu+oefdoyyMYGIPHg='";       // "a\nb"
const std::string kNewline = "'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='";  // "\n"
// A body of white space is still a script with content, so it needs a digest of its own.
const std::string kSpace = "'sha256-Nqnn8clbgv+5l0PgxcTOldg8mkMKrFn4TvPL+rYUUGg='";    // " "

TEST(InlineScriptHashes, HashesExactlyTheInlineScripts) {
    struct Case {
        const char* name;
        std::string page;
        Hashes want;
    };
    // In "\r\r\n" the first CR stands alone and the second pairs with the LF, so three bytes hash
    // as two line feeds.
    const Case cases[] = {
        {"plain", "<script>hello</script>", {kHello}},
        {"attributes and odd case", "<SCRIPT type=\"module\">hello</sCrIpT  >", {kHello}},
        {"CRLF equals LF", "<script>a\r\nb</script>", {kAB}},
        {"lone CR is a line feed", "<script>a\rb</script>", {kAB}},
        {"CR CR LF is two line feeds",
         "<script>\r\r\n</script><script>\r</script>",
         {"'sha256-daEdpEyAJIa8b2VkCqSKcw8PaExcB6Qro80XNes/sHA='", kNewline}},
        {"src attribute", "<script src=\"/app.js\"></script><script SRC = 'x'>hello</script>", {}},
        {"data-src also counts as src", "<script data-src=\"x\">hello</script>", {}},
        {"srcdoc-like name without equals", "<script srcx>hello</script>", {kHello}},
        {"empty body", "<script></script>", {}},
        {"only a line break", "<script>\n</script>", {kNewline}},
        {"white space only", "<script> </script>", {kSpace}},
        {"two in document order, repeats kept",
         "<script>a\nb</script><p>x</p><script>hello</script><script>a\nb</script>",
         {kAB, kHello, kAB}},
        {"inside a comment", "<!-- <script>hello</script> -->", {kHello}},
        {"not a script element", "<scripts>hello</scripts><noscript>x</noscript>", {}},
        {"unclosed", "<script>hello", {}},
        {"shortest body", "<script>hello</script>x</script>", {kHello}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inlineScriptHashes(c.page), c.want);
    }
}

TEST(InlineScriptHashes, ToleratesInvalidUtf8) {
    // These bytes never occur in valid UTF-8; the scan has to get past them and still find the
    // script.
    const std::string page = "<p>\xff\xfe</p><script>hello</script>";
    EXPECT_EQ(inlineScriptHashes(page), Hashes{kHello});
}

TEST(DashboardCsp, ListsTheTenDirectivesWithTheHashes) {
    const std::string rest =
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
        "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
        "frame-ancestors 'none'";
    // With no inline script, nothing follows 'self' in script-src, not even a space.
    EXPECT_EQ(dashboardCSP("<html><script src=a.js></script></html>"),
              "default-src 'self'; script-src 'self'" + rest);
    EXPECT_EQ(dashboardCSP("<script>hello</script><script>a\r\nb</script>"),
              "default-src 'self'; script-src 'self' " + kHello + " " + kAB + rest);
}

}  // namespace
}  // namespace wgk::webui
