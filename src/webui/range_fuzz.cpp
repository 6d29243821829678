/*
 * Feeds arbitrary Range headers to the packaged-file server and checks each answer against the
 * known file content. The input picks a file and a header, the request runs through the handler
 * from spaFileServer, and the status decides the check: the whole body for 200, checkPart for a
 * single range, checkMultipart for several. checkMultipart peels the body part by part and hands
 * each to checkPart. The root and the handler are built once and shared by all inputs.
 */
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_check.hpp"
#include "base/testing/run_sync.hpp"
#include "webui/spa.hpp"
#include "webui/web_root.hpp"

namespace wgk::webui {
namespace {

using base::testing::fuzzCheck;

// Must be defined before kFiles and kData, whose views point into it. The letters repeat every 26
// bytes, so a slice shifted by 1 to 25 bytes differs from the right one.
const std::string kBig = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}();

// Sorted by path, as the build packages them. Sizes 0, 1, 10 and 1000.
const std::vector<EmbeddedFile> kFiles = {
    {"web/big.txt", kBig},
    {"web/digits.txt", "0123456789"},
    {"web/empty.txt", ""},
    {"web/index.html", "<!doctype html><p>app</p>"},
    {"web/one.txt", "x"},
};
const char* const kPaths[] = {"/empty.txt", "/one.txt", "/digits.txt", "/big.txt"};
// Parallel to kPaths: the same index names the same file in both.
const std::string_view kData[] = {"", "x", "0123456789", kBig};

// Reads digits from the front of s and moves s past them. On failure, which includes a number too
// big for 64 bits, s stays where it was.
bool readNumber(std::string_view& s, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc{} || end == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return true;
}

// "bytes a-b/size" must name bytes of the file, and `part` must be exactly those bytes.
void checkPart(std::string_view contentRange, std::string_view part, std::string_view data) {
    std::string_view s = contentRange;
    fuzzCheck(s.starts_with("bytes "), "Content-Range names bytes");
    s.remove_prefix(6);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t size = 0;
    bool ok = readNumber(s, first) && s.starts_with('-');
    // The separator is removed only when it was seen, since removing a character from an empty
    // view is undefined.
    s.remove_prefix(ok ? 1 : 0);
    ok = ok && readNumber(s, last) && s.starts_with('/');
    s.remove_prefix(ok ? 1 : 0);
    ok = ok && readNumber(s, size) && s.empty();
    fuzzCheck(ok, "Content-Range reads as bytes first-last/size");
    // first <= last keeps the length below at least 1, and last < size means that no range is
    // valid for the empty file. On the digits file, "bytes 2-4/10" must come with "234".
    fuzzCheck(size == data.size() && first <= last && last < size, "the range lies in the file");
    fuzzCheck(part == data.substr(first, last - first + 1), "the part holds the range's bytes");
}

void checkMultipart(const http::Response& res, std::string_view data) {
    const auto type = res.headers.get("Content-Type");
    const std::string_view kPrefix = "multipart/byteranges; boundary=";
    fuzzCheck(type.starts_with(kPrefix), "several ranges are multipart");
    const std::string delimiter = "--" + std::string(type.substr(kPrefix.size()));
    std::string_view body = res.body;
    const std::string end = "\r\n" + delimiter + "--\r\n";
    fuzzCheck(body.starts_with(delimiter + "\r\n") && body.ends_with(end), "multipart framing");
    // With the closing delimiter cut off first, the body is empty exactly when the last part has
    // been consumed.
    body.remove_suffix(end.size());
    std::uint64_t total = 0;
    std::size_t parts = 0;
    while (!body.empty()) {
        // The line break before a delimiter belongs to the delimiter, not to the part's data; the
        // first delimiter has none.
        const std::string open = (parts == 0 ? "" : "\r\n") + delimiter + "\r\n";
        fuzzCheck(body.starts_with(open), "each part opens with the delimiter");
        body.remove_prefix(open.size());
        const auto headersEnd = body.find("\r\n\r\n");
        fuzzCheck(headersEnd != std::string_view::npos, "each part has headers");
        const std::string_view headers = body.substr(0, headersEnd);
        body.remove_prefix(headersEnd + 4);
        fuzzCheck(headers.starts_with("Content-Range: "), "each part names its range");
        // 15 is the length of "Content-Range: "; the value runs to the end of that header line.
        const auto contentRange = headers.substr(15, headers.find("\r\n") - 15);
        // The part runs to the next delimiter; the boundary is random, so never in the data.
        const auto next = body.find("\r\n" + delimiter + "\r\n");
        // For the last part next is npos, so substr takes all that is left.
        const auto part = body.substr(0, next);
        checkPart(contentRange, part, data);
        total += part.size();
        ++parts;
        // Only the data is removed here; the delimiter after it stays for the next round to check.
        body.remove_prefix(part.size());
    }
    fuzzCheck(parts >= 2, "multipart means several ranges");
    // The server sends the whole file with 200 when the ranges add up to more than its size, so a
    // multipart answer never carries more. Overlapping bytes count once per range.
    fuzzCheck(total <= data.size(), "ranges that ask for more than the file get the file");
}

}  // namespace
}  // namespace wgk::webui

// The first byte picks the file, the rest is the Range header.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::webui;
    using wgk::base::testing::fuzzCheck;
    if (size == 0) return 0;
    // The handler keeps a reference to root, so root is static too and is built first.
    static const WebRoot root = WebRoot::open("web", kFiles).value();
    static const wgk::http::Handler handler = spaFileServer(root);
    // 4 is the number of entries in kPaths and kData.
    const std::size_t file = data[0] % 4;
    const std::string_view fileData = kData[file];
    // A one-byte input gives an empty header value, which the server treats like a request without
    // a range.
    const std::string_view range(reinterpret_cast<const char*>(data) + 1, size - 1);

    wgk::http::Headers headers;
    headers.add("Range", range);
    wgk::http::Request req("GET", kPaths[file], std::move(headers));
    const auto res = wgk::base::testing::runSync(handler(req));

    switch (res.status) {
        case 200:
            fuzzCheck(res.body == fileData, "200 sends the whole file");
            break;
        case 206:
            if (res.headers.get("Content-Type").starts_with("multipart/")) {
                checkMultipart(res, fileData);
            } else {
                checkPart(res.headers.get("Content-Range"), res.body, fileData);
            }
            break;
        case 416:
            // Two answers are allowed: a malformed header gets only the text, while a well-formed
            // one that misses the file also gets the file's size.
            fuzzCheck(
                res.body == "invalid range\n" || res.headers.get("Content-Range") ==
                                                     "bytes */" + std::to_string(fileData.size()),
                "416 says why");
            break;
        default:
            fuzzCheck(false, "a file answers 200, 206 or 416");
    }
    return 0;
}
