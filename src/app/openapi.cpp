#include "app/openapi.hpp"

#include <string>

#include <openssl/sha.h>

#include "api/web_data.hpp"
#include "base/hex.hpp"

namespace wgk::app {

namespace {

const std::string& documentTag() {
    static const std::string tag = [] {
        const std::string_view doc = openApiDocument();
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), digest);
        // Weak: the gzip layer may send other bytes under the same tag.
        return "W/\"" + base::hexEncode(digest) + "\"";
    }();
    return tag;
}

}  // namespace

asio::awaitable<http::Response> handleOpenApi(http::Request& req) {
    http::Response res;
    if (api::etagMatches(req.header("If-None-Match"), documentTag())) {
        res.status = 304;
    } else {
        res.headers.set("Content-Type", "application/json");
        res.body = std::string(openApiDocument());
    }
    // The document changes only with the binary: clients keep it and revalidate by its tag.
    res.headers.set("Cache-Control", "public, no-cache");
    res.headers.set("ETag", documentTag());
    co_return res;
}

}  // namespace wgk::app
