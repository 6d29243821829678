#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/json_reply.hpp"
#include "json/decode.hpp"
#include "store/notifications.hpp"

namespace wgk::api {

/// The optional body of the delete and touch routes.
struct DeviceIdBody {
    std::string deviceId;
};

inline base::Result<void> decodeJson(json::Reader& r, DeviceIdBody& b) {
    return json::decodeObject(r, {{"deviceId", b.deviceId}});
}

}  // namespace wgk::api

namespace wgk::api::detail {

/// What a delete transaction returns when its target row does not exist.
inline base::Error noRows() {
    return base::Error(base::Errc::kNoRows, "no rows in result set");
}

/// Body-decoding failure reply shared by the resource routes.
inline http::Response invalidBody(const base::Error& err) {
    return http::writeDecodeError(err, "Invalid JSON body");
}

}  // namespace wgk::api::detail
