#include <charconv>
#include <chrono>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "api/data_routes.hpp"
#include "api/token_guard.hpp"
#include "http/device_id.hpp"
#include "http/json_reply.hpp"
#include "json/writer.hpp"
#include "store/api_tokens.hpp"
#include "store/change_hub.hpp"
#include "store/notifications.hpp"

namespace wgk::api {
namespace {

// Proxies and browsers drop a connection that stays silent for long; a comment keeps it open.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// The token guard looked at the token once, when the stream opened; a stream outlives that by
// hours, so a revoked token ends it within this long.
constexpr auto kTokenRecheck = std::chrono::seconds(60);
// The session guard cannot be asked again from here (api sits beside auth), so a session's
// stream ends this often and its EventSource comes back through the guard, resuming by id.
constexpr auto kSessionStreamLifetime = std::chrono::minutes(5);

std::optional<std::int64_t> parseCreatedAt(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// Within a group of one createdAt the id names the event, so a cut inside the group resumes
// right after it; the group's last event carries the plain createdAt, which the poll's
// "since" reads the same way.
std::string eventStreamText(const store::SharedEvents& events) {
    std::string out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i]->event;
        const bool lastOfGroup =
            i + 1 == events.size() || events[i + 1]->event.createdAt != e.createdAt;
        out += "id: ";
        out += std::to_string(e.createdAt);
        if (!lastOfGroup) out.append(":").append(e.id);
        out += "\ndata: ";
        out += events[i]->json;
        out += "\n\n";
    }
    return out;
}

namespace {

// Drops the events of the resume point's group up to and including the named one. When that
// one is not there (removed by retention, or the device changed), the whole group is sent
// again: a repeat is better than a loss.
void skipResumed(store::SharedEvents& events, const StreamCursor& at) {
    std::size_t groupEnd = 0;
    while (groupEnd < events.size() && events[groupEnd]->event.createdAt == at.createdAt) {
        ++groupEnd;
    }
    for (std::size_t i = 0; i < groupEnd; ++i) {
        if (events[i]->event.id == at.afterId) {
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i + 1));
            return;
        }
    }
}

}  // namespace

std::optional<StreamCursor> parseStreamEventId(std::string_view text) {
    const auto colon = text.find(':');
    auto createdAt = parseCreatedAt(text.substr(0, colon));
    if (!createdAt) return std::nullopt;
    StreamCursor c;
    c.createdAt = *createdAt;
    if (colon != std::string_view::npos) {
        c.afterId = std::string(text.substr(colon + 1));
        if (c.afterId.empty()) return std::nullopt;
    }
    return c;
}

asio::awaitable<http::Response> DataRoutes::handleNotificationStream(http::Request& req) {
    co_return co_await streamNotifications(req, store::hashToken(extractBearer(req)));
}

asio::awaitable<http::Response> DataRoutes::handleSessionStream(http::Request& req) {
    co_return co_await streamNotifications(req, std::nullopt);
}

asio::awaitable<http::Response> DataRoutes::streamNotifications(
    http::Request& req, std::optional<std::string> tokenDigest) {
    StreamCursor start;
    // A reconnecting EventSource repeats its first URL, so the header it adds wins over "since".
    if (const auto lastId = req.header("Last-Event-ID"); !lastId.empty()) {
        auto parsed = parseStreamEventId(lastId);
        if (!parsed) co_return http::writeJSONError(400, "Invalid Last-Event-ID");
        start = std::move(*parsed);
    } else {
        start.createdAt = pollSince(req.queryValue("since"));
    }
    if (!hub_) co_return http::writeJSONError(503, "Notification stream unavailable");
    // Resuming inside a group reads the whole group again and drops what was sent before.
    const std::int64_t cursor = start.afterId.empty() ? start.createdAt : start.createdAt - 1;
    store::ChangeHub::Refusal refusal{};
    auto sub = hub_->subscribe(
        co_await asio::this_coro::executor, cursor, http::requestDeviceID(req, ""), true, &refusal);
    if (!sub) {
        co_return http::writeJSONError(503,
                                       refusal == store::ChangeHub::Refusal::kTooMany
                                           ? "Too many open notification streams"
                                           : "Server is shutting down");
    }
    http::Response res;
    res.headers.set("Content-Type", "text/event-stream");
    res.headers.set("Cache-Control", "no-cache");
    // Reverse proxies that buffer replies would hold events back.
    res.headers.set("X-Accel-Buffering", "no");
    auto subscription = std::make_shared<store::ChangeSubscription>(std::move(sub));
    res.stream = [hub = hub_, db = db_, digest = std::move(tokenDigest), subscription, start](
                     http::BodyWriter& out) mutable -> asio::awaitable<void> {
        bool resuming = !start.afterId.empty();
        const auto opened = std::chrono::steady_clock::now();
        auto tokenChecked = opened;
        if (!co_await out.write("retry: 2000\n\n")) co_return;
        for (;;) {
            if (!digest && std::chrono::steady_clock::now() - opened >= kSessionStreamLifetime) {
                co_return;
            }
            if (digest && std::chrono::steady_clock::now() - tokenChecked >= kTokenRecheck) {
                auto owner = co_await store::getAPITokenUserID(db.pool(), *digest);
                // A failed lookup is tried again next time; only a token known to be gone
                // ends the stream.
                if (owner && !*owner) co_return;
                tokenChecked = std::chrono::steady_clock::now();
            }
            auto got =
                co_await hub->next(*subscription, std::chrono::steady_clock::now() + kKeepAlive);
            if (!got) {
                if (!got.error().isCancelled()) {
                    std::fprintf(stderr,
                                 "[notifications] stream read failed: %s\n",
                                 got.error().message().c_str());
                }
                co_return;
            }
            // A slow reader is cut off here; it comes back from the last id it received.
            if (got->end == store::ChangeDelivery::End::kStopped ||
                got->end == store::ChangeDelivery::End::kOverflow) {
                co_return;
            }
            if (resuming && !got->events.empty()) {
                skipResumed(got->events, start);
                got->texts.clear();
                resuming = false;
            }
            std::string text;
            if (got->events.empty()) {
                if (got->end != store::ChangeDelivery::End::kTimeout) continue;
                text = ": keep-alive\n\n";
            } else if (got->texts.size() == 1) {
                // Shared by every stream that took the same stretch.
                if (!co_await out.write(*got->texts.front())) co_return;
                continue;
            } else if (got->texts.empty()) {
                text = eventStreamText(got->events);
            } else {
                for (const auto& t : got->texts) text += *t;
            }
            if (!co_await out.write(text)) co_return;
        }
    };
    co_return res;
}

}  // namespace wgk::api
