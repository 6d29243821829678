#include "app/openapi.hpp"

#include <string>

#include <openssl/sha.h>

#include "api/web_data.hpp"

namespace wgk::app {

namespace {

const std::string& documentTag() {
    static const std::string tag = [] {
        const std::string_view doc = openAPIDocument();
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), digest);
        static constexpr char kHex[] = "0123456789abcdef";
        // Weak: the gzip layer may send other bytes under the same tag.
        std::string out = "W/\"";
        for (const unsigned char b : digest) {
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        }
        out.push_back('"');
        return out;
    }();
    return tag;
}

}  // namespace

asio::awaitable<http::Response> handleOpenAPI(http::Request& req) {
    http::Response res;
    if (api::etagMatches(req.header("If-None-Match"), documentTag())) {
        res.status = 304;
    } else {
        res.headers.set("Content-Type", "application/json");
        res.body = std::string(openAPIDocument());
    }
    // The document changes only with the binary: clients keep it and revalidate by its tag.
    res.headers.set("Cache-Control", "public, no-cache");
    res.headers.set("ETag", documentTag());
    co_return res;
}

}  // namespace wgk::app
