/*
 * Answers web requests from the packaged files. The handler cleans the request path to a name
 * relative to the root, and a name that matches neither a file nor a folder gets the index page,
 * as the root does. Other names go through serveEntry, which redirects to the canonical URL form,
 * lists a folder, or passes the bytes to serveContent for typing and byte ranges. The handler then
 * sets the cache header on whatever serveEntry returned. It refers to the WebRoot it was given and
 * keeps no other state.
 */
#include "webui/spa.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "webui/csp.hpp"

namespace wgk::webui {

namespace {

// The age is one year, 365 * 86400 seconds. A browser need not ask again in that time, so this
// fits just those paths whose content never changes under the same URL.
constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";

http::Response notFound() {
    return http::textResponse(404, "404 page not found");
}

// The one answer here that carries the policy header; the policy and the body come from the same
// bytes, so the hashes match the scripts sent.
http::Response indexPage(const WebRoot& root) {
    const EmbeddedFile* page = root.find("index.html");
    if (!page) return notFound();
    http::Response res;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.headers.set("Cache-Control", "no-cache");
    // Computed per request on purpose: the page is small and the policy never goes stale.
    res.headers.set("Content-Security-Policy", dashboardCSP(page->data));
    res.body = std::string(page->data);
    return res;
}

// Ignores trailing slashes, so "/docs/a/" gives "a". The size check keeps a lone "/" from being
// emptied; its last segment is the empty string.
std::string_view baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A relative Location resolves against the request's own path, so no request can point it
// at another host.
http::Response localRedirect(const http::Request& req, std::string location) {
    // The query has to be copied by hand, because a relative Location that lacks one drops it:
    // "/docs?x=1" goes to "docs/?x=1".
    if (!req.rawQuery().empty()) location += "?" + std::string(req.rawQuery());
    http::Response res;
    res.status = 301;
    res.headers.set("Location", location);
    return res;
}

// Looks at the part from the last dot of the last segment, ignoring case: "a/B.min.JS" gives ".JS"
// and the JavaScript type. An empty result tells serveContent to sniff the bytes.
std::string_view typeByExtension(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    const auto base = baseName(name);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    const auto ext = base.substr(dot);
    for (const auto& [e, type] : kTypes) {
        if (base::equalsIgnoringAsciiCase(e, ext)) return type;
    }
    return {};
}

// The type from the first bytes, for names without a known extension.
std::string_view sniffType(std::string_view data) {
    data = data.substr(0, 512);
    // The entry with a leading NUL states its length, since a view made from a plain literal would
    // end at that NUL and, being empty, match every file.
    static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"%PDF-", "application/pdf"},
        {std::string_view("\0asm", 4), "application/wasm"},
        {"\x1f\x8b\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
    };
    for (const auto& [magic, type] : kMagic) {
        if (data.starts_with(magic)) return type;
    }
    auto text = data;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f')) {
        text.remove_prefix(1);
    }
    for (std::string_view tag : {"<!DOCTYPE HTML",
                                 "<HTML",
                                 "<HEAD",
                                 "<SCRIPT",
                                 "<BODY",
                                 "<!--",
                                 "<DIV",
                                 "<TABLE",
                                 "<TITLE",
                                 "<STYLE",
                                 "<P",
                                 "<A",
                                 "<H1",
                                 "<BR"}) {
        // The tag has to be followed by a space or '>', otherwise "<pre>" would match "<P". The
        // size check comes before the index, so data that ends right after the tag is not read
        // past.
        if (base::startsWithIgnoringAsciiCase(text, tag) && text.size() > tag.size() &&
            (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
            return "text/html; charset=utf-8";
        }
    }
    if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (const unsigned char c : data) {
        if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Nineteen digits are at most 10^19 - 1, which fits in 64 bits, so the loop can't overflow. Signs
// and blanks are refused. On failure out may hold a partial value.
bool parseNumber(std::string_view s, std::uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// "bytes=a-b, c-, -n": ranges that start past the end are dropped; when none is left the
// request fails to overlap.
RangeError parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
    constexpr std::string_view kPrefix = "bytes=";
    if (!header.starts_with(kPrefix)) return RangeError::kInvalid;
    header.remove_prefix(kPrefix.size());
    // Remembered apart from out, because a list of nothing but empty items, such as "bytes=,", is
    // not an error: it returns kNone with no ranges, and serveContent sends the whole file.
    bool noOverlap = false;
    while (true) {
        const auto comma = header.find(',');
        const auto spec = base::trimSpaceTab(header.substr(0, comma));
        if (!spec.empty()) {
            const auto dash = spec.find('-');
            if (dash == std::string_view::npos) return RangeError::kInvalid;
            const auto first = base::trimSpaceTab(spec.substr(0, dash));
            const auto last = base::trimSpaceTab(spec.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                std::uint64_t suffix = 0;
                if (last.empty() || !parseNumber(last, suffix)) return RangeError::kInvalid;
                // A suffix longer than the file means the whole file: "-700" of 500 bytes gives
                // start 0 and length 500.
                if (suffix > size) suffix = size;
                r.start = size - suffix;
                r.length = size - r.start;
            } else {
                std::uint64_t start = 0;
                if (!parseNumber(first, start)) return RangeError::kInvalid;
                // A start at or past the end leaves r.length at 0, which the check below turns
                // into no overlap; the end is not parsed then.
                if (start < size) {
                    r.start = start;
                    if (last.empty()) {
                        r.length = size - start;
                    } else {
                        std::uint64_t end = 0;
                        if (!parseNumber(last, end) || end < start) return RangeError::kInvalid;
                        // The end is inclusive, hence the + 1 below: "400-999" of 500 bytes
                        // becomes 400 to 499, length 100.
                        if (end >= size) end = size - 1;
                        r.length = end - start + 1;
                    }
                }
            }
            // A zero-length suffix ("-0") selects nothing, like a start past the end.
            if (r.length == 0) {
                noOverlap = true;
            } else {
                out.push_back(r);
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    // One usable range is enough: of 500 bytes, "0-9,900-" serves the first ten and drops the
    // other.
    if (noOverlap && out.empty()) return RangeError::kNoOverlap;
    return RangeError::kNone;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

std::string randomBoundary() {
    std::array<unsigned char, 30> bytes{};
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    return base::hexEncode(bytes);
}

http::Response serveContent(const http::Request& req,
                            std::string_view name,
                            std::string_view data) {
    http::Response res;
    // Settled before the range is looked at, because a partial answer needs the type of the whole
    // file, and a slice may lack the bytes that show it.
    std::string type(typeByExtension(name));
    if (type.empty()) type = sniffType(data);
    res.headers.set("Accept-Ranges", "bytes");
    const std::uint64_t size = data.size();
    const auto rangeHeader = req.header("Range");
    // Packaged files have no modification time or tag, so an If-Range never matches.
    if (rangeHeader.empty() || !req.header("If-Range").empty()) {
        res.headers.set("Content-Type", type);
        res.body = std::string(data);
        return res;
    }
    std::vector<ByteRange> ranges;
    switch (parseRange(rangeHeader, size, ranges)) {
        case RangeError::kNoOverlap: {
            auto err = http::textResponse(416, "invalid range: failed to overlap");
            err.headers.set("Content-Range", "bytes */" + std::to_string(size));
            return err;
        }
        case RangeError::kInvalid:
            return http::textResponse(416, "invalid range");
        case RangeError::kNone:
            break;
    }
    // Overlapping ranges count twice: "0-79,50-99" of 100 bytes totals 130 and gets the whole
    // file, while "0-49,50-99" totals exactly 100 and is sent in parts.
    std::uint64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    // Asking for more than the whole file is answered with the whole file.
    if (ranges.empty() || total > size) {
        res.headers.set("Content-Type", type);
        res.body = std::string(data);
        return res;
    }
    res.status = 206;
    if (ranges.size() == 1) {
        res.headers.set("Content-Range", contentRange(ranges[0], size));
        res.headers.set("Content-Type", type);
        res.body = std::string(data.substr(ranges[0].start, ranges[0].length));
        return res;
    }
    const std::string boundary = randomBoundary();
    res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The CRLF in front of a later boundary belongs to the delimiter, not to the part's bytes;
        // the first boundary has nothing before it.
        res.body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        res.body += "Content-Range: " + contentRange(ranges[i], size) + "\r\n";
        res.body += "Content-Type: " + type + "\r\n\r\n";
        res.body += data.substr(ranges[i].start, ranges[i].length);
    }
    res.body += "\r\n--" + boundary + "--\r\n";
    return res;
}

std::string escapePath(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            base::appendHexByte(out, c, base::HexCase::kUpper);
        }
    }
    return out;
}

http::Response dirList(const WebRoot& root, std::string_view dir) {
    http::Response res;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : root.list(dir)) {
        const std::string name = e.dir ? e.name + "/" : e.name;
        std::string href = escapePath(name);
        // A first segment with a colon would read as a scheme.
        if (href.find(':') != std::string::npos) href = "./" + href;
        res.body +=
            "<a href=\"" + http::htmlEscape(href) + "\">" + http::htmlEscape(name) + "</a>\n";
    }
    res.body += "</pre>\n";
    return res;
}

// The standard static file server's rules over the packaged tree; `name` is clean and exists.
http::Response serveEntry(const WebRoot& root, const http::Request& req, const std::string& name) {
    const std::string urlPath = http::unescape(req.path(), false);
    // Nested index pages have one address, the folder: "/docs/index.html" goes to "/docs/". The
    // root's own was answered by the handler already.
    if (urlPath.ends_with("/index.html")) return localRedirect(req, "./");
    if (root.isDir(name)) {
        if (!urlPath.ends_with('/'))
            return localRedirect(req, std::string(baseName(urlPath)) + "/");
        if (const EmbeddedFile* index = root.find(name + "/index.html")) {
            return serveContent(req, "index.html", index->data);
        }
        return dirList(root, name);
    }
    // The ".." is needed because the trailing slash makes the file look like a folder: from
    // "/a/x.js/", "../x.js" leads to "/a/x.js".
    if (urlPath.ends_with('/')) return localRedirect(req, "../" + std::string(baseName(urlPath)));
    // The lookup can't be null: the handler found a file or a folder, and a folder has returned
    // above.
    return serveContent(req, name, root.find(name)->data);
}

}  // namespace

http::Handler spaFileServer(const WebRoot& webRoot) {
    compileScriptPatterns();
    return [&webRoot](http::Request& req) -> asio::awaitable<http::Response> {
        // Cleaning from "/" resolves every ".." inside the root.
        std::string name = http::cleanPath("/" + http::unescape(req.path(), false));
        // WebRoot takes paths relative to its folder, so the leading slash goes, and trailing ones
        // are dropped too; serveEntry looks at the request path again to see them.
        name.erase(0, 1);
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (name.empty() || name == "." || name == "index.html") co_return indexPage(webRoot);
        if (!webRoot.find(name) && !webRoot.isDir(name)) co_return indexPage(webRoot);
        http::Response res = serveEntry(webRoot, req, name);
        res.headers.set("Cache-Control",
                        name.starts_with("_app/immutable/") ? kImmutableCache : "no-cache");
        co_return res;
    };
}

}  // namespace wgk::webui
