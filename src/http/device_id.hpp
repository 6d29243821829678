#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"

namespace wgk::http {

/// The device a request comes from: the "X-Device-Id" header, else the "deviceId" query
/// parameter, else `bodyValue`, each trimmed (base::trimUnicodeSpace); empty when none names one.
std::string requestDeviceID(const Request& req, std::string_view bodyValue);

}  // namespace wgk::http
