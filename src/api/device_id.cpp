/*
 * Takes the first source that is non-empty after trimming, so a header of blanks falls through to
 * the query: header "  ", query "d1", body "d2" gives "d1".
 */
#include "api/device_id.hpp"

#include "config/env.hpp"

namespace wgk::api {

std::string requestDeviceID(const http::Request& req, std::string_view bodyValue) {
    if (auto header = config::trimSpace(req.header("X-Device-Id")); !header.empty()) return header;
    if (auto query = config::trimSpace(req.queryValue("deviceId")); !query.empty()) return query;
    return config::trimSpace(bodyValue);
}

base::Result<void> decodeJson(json::Reader& r, DeviceIdBody& b) {
    return json::decodeObject(r, {{"deviceId", b.deviceId}});
}

}  // namespace wgk::api
