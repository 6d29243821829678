#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/testing/fuzz_check.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace wgk::http {
namespace {

using base::testing::fuzzCheck;

const Router& router() {
    static const Router r = [] {
        Router r;
        const Handler none;
        for (const char* pattern : {"GET /api/lists",
                                    "GET /api/lists/{id}",
                                    "/api/items/",
                                    "POST /api/sync",
                                    "/static/",
                                    "/"}) {
            r.handle(pattern, none);
        }
        return r;
    }();
    return r;
}

}  // namespace
}  // namespace wgk::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::http;
    using wgk::base::testing::fuzzCheck;
    const std::string_view path(reinterpret_cast<const char*>(data), size);

    const std::string clean = cleanPath(path);
    fuzzCheck(isCleanPath(path) == (clean == path),
              "a path is clean exactly when cleaning keeps it");
    fuzzCheck(isCleanPath(clean), "a cleaned path is clean");
    fuzzCheck(cleanPath(clean) == clean, "a cleaned path is clean when cleaned again");
    fuzzCheck(clean == "/" || path.empty() || clean.ends_with('/') == path.ends_with('/'),
              "the trailing slash is kept");

    // The router answers an unclean path with its clean form, and a clean one with itself or
    // its slash form, so no request is redirected twice.
    if (!path.starts_with('/')) return 0;
    const auto m = router().match("GET", path, "");
    if (clean != path) {
        fuzzCheck(m.redirect == clean, "an unclean path is redirected to its clean form");
        const auto again = router().match("GET", clean, "");
        fuzzCheck(!again.redirect || *again.redirect == clean + "/", "at most one more redirect");
    } else {
        fuzzCheck(!m.redirect || *m.redirect == clean + "/", "a clean path is served");
    }

    // The file server resolves unescaped paths from the root: nothing climbs out of it.
    const std::string file = cleanPath("/" + unescape(path, false));
    fuzzCheck(isCleanPath(file), "a file path stays inside the root");
    return 0;
}
