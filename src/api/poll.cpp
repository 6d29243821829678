#include <charconv>

#include "api/data_routes.hpp"
#include "http/device_id.hpp"
#include "http/json_reply.hpp"
#include "postgres/executor.hpp"
#include "store/notifications.hpp"

namespace wgk::api {

/// "since" as a signed decimal (no spaces, no fraction); anything else, or a negative, is 0.
std::int64_t pollSince(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < 0) return 0;
    return v;
}

asio::awaitable<http::Response> DataRoutes::handleNotificationPoll(http::Request& req) {
    const auto since = pollSince(req.queryValue("since"));
    const std::string device = http::requestDeviceID(req, "");
    postgres::Executor ex(db_.pool());
    auto page = co_await store::pollNotifications(ex, since, device);
    if (!page) co_return http::writeJSONError(500, "Failed to poll notifications");
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("notifications");
        writeJSONValue(w, page->events);
        w.key("serverTimestamp");
        w.integer(page->safePoint);
        w.endObject();
    });
}

}  // namespace wgk::api
