/*
 * Runs the server program over a packaged web root and checks through HTTP how it serves files:
 * cache and security headers, redirects, the index page given for unknown paths, and byte ranges.
 * The last test loads the page in headless Chromium and reads from the dumped DOM which scripts
 * were allowed to run. The suite starts one server with a fresh database before its first test and
 * stops it after the last, so the tests share its state through a static pointer.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;

// The real server program, built over the packaged test web root of web_fixture/.
class WebFixtureServer {
public:
    // The database has to exist first, because its URL goes into the environment the process
    // starts with. url() depends on the port_ handed over here.
    WebFixtureServer() : db_(freshDatabase()) {
        auto env = baseEnv();
        env["DATABASE_URL"] = db_->url();
        process_ = startOnFreePort(WGK_WEB_FIXTURE_SERVER_PATH, std::move(env), port_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Members are destroyed in reverse order, so process_ is released before the database its
    // server was given.
    std::unique_ptr<postgres::testing::TestDatabase> db_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

class Web : public ::testing::Test {
protected:
    // GoogleTest calls this once before the suite's first test, so server_ is valid in test bodies
    // but not in static initializers.
    static void SetUpTestSuite() { server_ = new WebFixtureServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::string url(const std::string& path) { return server_->url(path); }
    static WebFixtureServer* server_;
};
WebFixtureServer* Web::server_ = nullptr;

// Each entry of headers is a whole "Name: value" line, as the range test passes them.
HttpReply get(const std::string& url, std::vector<std::string> headers = {}) {
    return httpGet(url, std::move(headers));
}

// Only the path under /_app/immutable/ may be cached without asking again, for 31536000 s = 365
// days. The Location values are relative: "docs/" seen from /docs leads to /docs/, and
// "../alphabet.txt" seen from /docs/alphabet.txt/ leads to /docs/alphabet.txt.
TEST_F(Web, AssetsCarryCacheHeadersByPath) {
    struct Case {
        const char* path;
        long status;
        const char* cache;
        const char* type;
        const char* location;
    };
    const Case cases[] = {
        {"/_app/immutable/external.js",
         200,
         "public, max-age=31536000, immutable",
         "text/javascript; charset=utf-8",
         ""},
        {"/docs/alphabet.txt", 200, "no-cache", "text/plain; charset=utf-8", ""},
        {"/docs", 301, "no-cache", "", "docs/"},
        {"/docs/", 200, "no-cache", "text/html; charset=utf-8", ""},
        {"/docs/alphabet.txt/", 301, "no-cache", "", "../alphabet.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = get(url(c.path));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Cache-Control"), c.cache);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("Location"), c.location);
        // These three expectations are the same for each row, redirects included, so they are not
        // columns of the table.
        EXPECT_EQ(r.header("Last-Modified"), "");
        EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    }
    EXPECT_NE(get(url("/docs/")).body.find("<a href=\"alphabet.txt\">alphabet.txt</a>"),
              std::string::npos);
}

TEST_F(Web, PagePathsGetTheIndexPageUnderItsOwnPolicy) {
    const auto index = get(url("/"));
    // Fatal, because the loop below compares the other replies with this body.
    ASSERT_EQ(index.status, 200);
    // Guards the fixture itself: its CRLF script must reach the server unchanged.
    ASSERT_NE(index.body.find("<script>\r\nvar crlf"), std::string::npos);
    const auto csp = index.header("Content-Security-Policy");
    // regex_match has to cover the whole header, so an extra directive or a fifth hash fails the
    // test. A SHA-256 digest is 32 bytes, which is 44 base64 characters: 43 and one "=". Inline
    // scripts are admitted by hash alone, while inline styles are allowed in general.
    EXPECT_TRUE(std::regex_match(
        csp,
        std::regex("default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')"
                   "{4}; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                   "font-src 'self' data:; connect-src 'self'; object-src 'none'; "
                   "base-uri 'self'; form-action 'self'; frame-ancestors 'none'")))
        << csp;
    EXPECT_EQ(index.header("Cache-Control"), "no-cache");
    // None of these may reveal another file: the reply is either the index page, byte for byte, or
    // a redirect to the cleaned path.
    for (const char* path : {"/index.html",
                             "/lists/42",
                             "/docs/missing.txt",
                             "/docs/../../../etc/passwd",
                             "/%2e%2e/%2e%2e/etc/passwd"}) {
        SCOPED_TRACE(path);
        HttpCall c;
        c.url = url(path);
        const auto r = httpCall(c);
        if (r.status == 301) {
            // The router cleans ".." first; the cleaned path stays inside the root.
            EXPECT_EQ(r.header("Location"), "/etc/passwd");
            continue;
        }
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, index.body);
        EXPECT_EQ(r.header("Content-Security-Policy"), csp);
    }
}

// The file is 27 bytes long, the alphabet and a newline, at offsets 0 to 26. So "23-" yields x, y,
// z and the newline, "-3" counts from the end and starts at 24, and 30 lies past the end, which
// gives 416.
TEST_F(Web, ByteRangesAnswer206AndAreNeverCompressed) {
    struct Case {
        const char* range;
        long status;
        std::string body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"bytes=0-4", 206, "abcde", "bytes 0-4/27"},
        {"bytes=23-", 206, "xyz\n", "bytes 23-26/27"},
        {"bytes=-3", 206, "yz\n", "bytes 24-26/27"},
        {"bytes=30-", 416, "invalid range: failed to overlap\n", "bytes */27"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // Offers gzip with each range, so that a missing Content-Encoding shows the server's
        // choice and not the client's.
        const auto r = get(url("/docs/alphabet.txt"),
                           {std::string("Range: ") + c.range, "Accept-Encoding: gzip"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        if (c.status == 206) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.header("Content-Encoding"), "");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        } else {
            // The error text is a complete message and no slice of the file, so compressing it is
            // expected.
            EXPECT_EQ(r.header("Content-Encoding"), "gzip");
        }
    }
}

// Runs cmd through the shell and collects its standard output until end of file. The exit status
// is dropped and a failed popen gives "", so callers have to judge by the output.
std::string runCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string findChromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

// The id goes into the pattern unescaped, so it must hold no regex characters. An element with
// nested tags does not match, and "<missing>" keeps that case apart from an empty element.
std::string textOf(const std::string& dom, const std::string& id) {
    std::smatch m;
    if (!std::regex_search(dom, m, std::regex("<p id=\"" + id + "\">([^<]*)</p>")))
        return "<missing>";
    return m[1];
}

TEST_F(Web, ABrowserRunsThePagesOwnScriptsAndBlocksAnInjectedOne) {
    const auto chromium = findChromium();
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed; scripts/deps installs it";
    // The process id keeps test processes running at the same time out of each other's profile.
    const auto profile =
        std::filesystem::temp_directory_path() / ("wgk-chromium-" + std::to_string(getpid()));
    std::filesystem::create_directories(profile);
    // The timeout ends a hung browser, and standard error is discarded so that dom holds just the
    // page.
    const std::string cmd = "timeout 90 " + chromium +
                            " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                            " --disable-background-networking --disable-component-update"
                            " --disable-sync --user-data-dir=" +
                            profile.string() + " --dump-dom '" + url("/") + "' 2>/dev/null";
    const auto dom = runCommand(cmd);
    std::filesystem::remove_all(profile);
    // Checked after the profile is removed, so a failure here leaves no directory behind.
    ASSERT_NE(dom.find("</html>"), std::string::npos) << "no DOM from the browser:\n" << dom;

    // Browsers turn CRLF into LF while parsing and hash the result. The "crlf" script therefore
    // runs only if the server hashed its text with LF line ends.
    EXPECT_EQ(textOf(dom, "lf"), "ran") << dom;
    EXPECT_EQ(textOf(dom, "crlf"), "ran") << dom;
    EXPECT_EQ(textOf(dom, "injected"), "not run") << dom;
    // The external script is allowed by 'self'.
    EXPECT_NE(dom.find("<title>external ran</title>"), std::string::npos) << dom;
    // The browser itself reported the injected script as a policy violation.
    EXPECT_NE(textOf(dom, "violations").find("script-src"), std::string::npos) << dom;
}

}  // namespace
}  // namespace wgk::testing
