/*
 * Reads the process environment into one Settings value. The settings that can refuse the start-up
 * are read first, in a fixed order, and the first bad one ends the reading with its message. The
 * remaining ones fall back to defaults or stay empty and cannot fail. A setting that needs
 * validation therefore belongs in readCheckedSettings, at its place in the order.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "base/asio.hpp"
#include "base/cpus.hpp"
#include "config/env.hpp"

namespace wgk::app {
namespace {

// An hour: a longer drain is a typing error, and the service manager's stop timeout would end it.
constexpr std::int64_t kMaxShutdownDrainMs = 3600000;

// "127.0.0.1:9464", "[::1]:9464" or ":9464" (every interface); false for anything else.
bool splitListenAddress(std::string_view text, std::string& host, std::string& port) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9464"
    // splits at index 5 into "[::1]" and "9464", and the brackets are then dropped.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    std::string_view h = text.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    // An empty host skips the parse and leaves the error clear. Only literal addresses pass, so
    // "localhost:9464" is refused.
    if (!h.empty()) (void)asio::ip::make_address(std::string(h), ec);
    if (ec) return false;
    // The outputs are written only after the checks, so a refusal leaves them untouched.
    host = std::string(h);
    port = std::string(text.substr(colon + 1));
    return true;
}

// The settings that can stop the start-up, in the order they are checked.
base::Result<void> readCheckedSettings(Settings& s) {
    s.databaseUrl = config::envText("DATABASE_URL");
    if (s.databaseUrl.empty()) {
        return base::makeError("DATABASE_URL environment variable is required");
    }
    // Each entry is trimmed by the parser itself, with its own rule.
    auto trusted = http::parseTrustedProxies(config::envUntrimmed("TRUSTED_PROXIES"));
    if (!trusted) return trusted.error();
    s.trustedProxies = std::move(*trusted);
    s.production = config::envFlagTrimmed("PRODUCTION");
    if (const std::string addr = config::envText("METRICS_ADDR"); !addr.empty()) {
        if (!splitListenAddress(addr, s.metricsHost, s.metricsPort)) {
            return base::makeError(
                "METRICS_ADDR must be an address and port such as 127.0.0.1:9464, not " + addr);
        }
    }
    s.threads = base::usableCpus();
    if (const std::string text = config::envText("WGK_THREADS"); !text.empty()) {
        // Text that is not a number becomes 0 and fails the same test as a real 0. The upper bound
        // keeps the cast below from losing bits.
        const std::int64_t n = config::parseInt64(text).value_or(0);
        if (n < 1 || n > std::numeric_limits<unsigned>::max()) {
            return base::makeError("WGK_THREADS must be a positive integer, not " + text);
        }
        s.threads = static_cast<unsigned>(n);
    }
    if (const std::string text = config::envText("SHUTDOWN_DRAIN_MS"); !text.empty()) {
        const auto n = config::parseInt64(text);
        // A failed parse is tested by itself here, because 0 is a valid drain. 3600000 is still
        // accepted and 3600001 is not; when unset, the member's default stays.
        if (!n || *n < 0 || *n > kMaxShutdownDrainMs) {
            return base::makeError(
                "SHUTDOWN_DRAIN_MS must be a number of milliseconds from 0 (no drain) to " +
                std::to_string(kMaxShutdownDrainMs) + ", not " + text);
        }
        s.shutdownDrain = std::chrono::milliseconds(*n);
    }
    // Comes last because it combines two settings read above.
    if (s.production && s.trustedProxies.empty()) {
        return base::makeError(
            "PRODUCTION=true requires TRUSTED_PROXIES: HTTPS must be terminated by a reverse "
            "proxy listed there");
    }
    return {};
}

}  // namespace

base::Result<Settings> readSettings() {
    Settings s;
    if (auto checked = readCheckedSettings(s); !checked) return checked.error();
    s.port = config::envOrDefault("PORT", "8080");
    s.startupRetry =
        postgres::startupRetryOptions(config::envInt64("DB_INIT_RETRY_INTERVAL_MS", 5000),
                                      config::envInt64("DB_INIT_RETRY_MAX_ATTEMPTS", 0));
    // The default is seven days: 7 * 24 * 3600 * 1000 ms.
    s.notificationRetention =
        std::chrono::milliseconds(config::envInt64("NOTIF_RETENTION_MS", 604800000));
    s.secret = config::envText("SECRET");
    s.veyraUrl = config::envText("VEYRA_URL");
    s.quorvelUrl = config::envText("QUORVEL_URL");
    s.authDisabled = config::envFlagUntrimmed("AUTH_DISABLED");
    s.cookieSecure = config::envFlagUntrimmed("COOKIE_SECURE");
    s.allowedOrigins = config::commaList(config::envUntrimmed("ALLOWED_ORIGINS"));
    s.appVersion = config::envOrDefault("APP_VERSION", "dev");
    // Clamped before the cast: -1 becomes 0, where a direct cast to the unsigned type would give a
    // huge limit.
    s.streamLimit = static_cast<std::size_t>(
        std::max<std::int64_t>(0, config::envInt64("NOTIF_STREAM_LIMIT", 10000)));
    s.sync.maxFutureSkewMs = config::envInt64("SYNC_MAX_FUTURE_SKEW_MS", 0);
    s.metricsToken = config::envText("METRICS_TOKEN");
    s.requestLog = config::envFlagTrimmed("REQUEST_LOG");
    s.notifySocket = config::envUntrimmed("NOTIFY_SOCKET");
    return s;
}

}  // namespace wgk::app
