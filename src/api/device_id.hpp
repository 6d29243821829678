#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"
#include "json/decode.hpp"

namespace wgk::api {

/// The device a request comes from: the "X-Device-Id" header, else the "deviceId" query
/// parameter, else `bodyValue`, each trimmed; empty when none names one.
std::string requestDeviceID(const http::Request& req, std::string_view bodyValue);

/// The optional body of the delete and touch routes.
struct DeviceIdBody {
    std::string deviceId;
};
base::Result<void> decodeJson(json::Reader& r, DeviceIdBody& b);

}  // namespace wgk::api
