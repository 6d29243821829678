#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"

namespace wgk::api {

/// The body of POST /api/digests.
struct DigestRequest {
    std::vector<std::string> listIds;
};
base::Result<void> decodeJson(json::Reader& r, DigestRequest& d);

/// How many lists one request may ask for.
inline constexpr std::size_t kMaxDigestLists = 100;

}  // namespace wgk::api
