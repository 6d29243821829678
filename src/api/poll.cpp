/*
 * Answers a poll for notifications newer than a given time, and can hold the request open until
 * some arrive. The database is read first; only when that finds nothing, a positive wait was asked
 * for and there is a hub does the handler subscribe and wait. Events from either source go out in
 * the same reply, with a server timestamp.
 */
#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "api/data_routes.hpp"
#include "http/device_id.hpp"
#include "http/json_reply.hpp"
#include "postgres/executor.hpp"
#include "store/change_hub.hpp"
#include "store/notifications.hpp"

namespace wgk::api {

/// "since" as a signed decimal (no spaces, no fraction); anything else, or a negative, is 0.
std::int64_t pollSince(std::string_view text) {
    // std::from_chars takes no plus sign, so one is removed by hand: "+5" gives 5, "++5" gives 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing must use up the whole text: "12x", an overflow and "-3" all give 0.
    if (ec != std::errc{} || end != text.data() + text.size() || v < 0) return 0;
    return v;
}

std::optional<int> pollWait(std::string_view text) {
    // The first character must be a digit because std::from_chars would accept a minus sign, even
    // in "-0".
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v > kMaxPollWaitSeconds) {
        return std::nullopt;
    }
    return v;
}

namespace {

// A burst seen while waiting is cut like a page read: the oldest kPollPageEvents and the rest
// of the last one's createdAt group.
void capPage(std::vector<store::NotificationEvent>& events) {
    const auto cap = static_cast<std::size_t>(store::kPollPageEvents);
    if (events.size() <= cap) return;
    // Relies on events being in createdAt order. With a cap of 3 and times 1, 2, 5, 5, 6, the cut
    // moves from 3 to 4, so the two 5s stay together.
    std::size_t end = cap;
    while (end < events.size() && events[end].createdAt == events[cap - 1].createdAt) ++end;
    events.resize(end);
}

}  // namespace

asio::awaitable<http::Response> DataRoutes::handleNotificationPoll(http::Request& req) {
    std::optional<int> wait;
    // No wait at all means an immediate reply, but an empty or malformed one is a 400, whereas a
    // bad "since" quietly becomes 0.
    if (req.hasQuery("wait")) {
        wait = pollWait(req.queryValue("wait"));
        if (!wait) {
            co_return http::writeJSONError(400, "Invalid wait: must be whole seconds from 0 to 30");
        }
    }
    const auto since = pollSince(req.queryValue("since"));
    const std::string device = http::requestDeviceID(req, "");
    postgres::Executor ex(db_.pool());
    auto page = co_await store::pollNotifications(ex, since, device);
    if (!page) co_return http::writeJSONError(500, "Failed to poll notifications");
    std::vector<store::NotificationEvent> events = std::move(page->events);
    std::int64_t serverTimestamp = page->safePoint;
    if (events.empty() && wait && *wait > 0 && hub_) {
        // The read found nothing below its safe point, so the wait goes on from just below it.
        const std::int64_t from = std::max(since, page->safePoint - 1);
        // A since of 90 and a safe point of 100 start the wait from 99; a since of 120 stays 120.
        // Without a subscription the empty page is sent at once.
        auto sub = hub_->subscribe(co_await asio::this_coro::executor, from, device, false);
        if (sub) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*wait);
            auto got = co_await hub_->next(sub, deadline);
            if (!got) co_return http::writeJSONError(500, "Failed to poll notifications");
            for (const auto& e : got->events) events.push_back(e->event);
            capPage(events);
            // If the cursor has not moved past the start, the read's safe point stands; the max
            // keeps the timestamp from going back.
            if (got->cursor > from) serverTimestamp = std::max(serverTimestamp, got->cursor + 1);
        }
    }
    co_return http::writeJSON(200, [&](json::Writer& w) {
        w.beginObject();
        w.key("notifications");
        writeJsonValue(w, events);
        w.key("serverTimestamp");
        w.integer(serverTimestamp);
        w.endObject();
    });
}

}  // namespace wgk::api
