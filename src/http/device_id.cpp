#include "http/device_id.hpp"

#include "base/text.hpp"

namespace wgk::http {

std::string requestDeviceID(const Request& req, std::string_view bodyValue) {
    if (const auto header = base::trimUnicodeSpace(req.header("X-Device-Id")); !header.empty()) {
        return std::string(header);
    }
    // queryValue decodes into a new string: keep it while the trimmed view is in use.
    const std::string query = req.queryValue("deviceId");
    if (const auto trimmed = base::trimUnicodeSpace(query); !trimmed.empty()) {
        return std::string(trimmed);
    }
    return std::string(base::trimUnicodeSpace(bodyValue));
}

}  // namespace wgk::http
