#include "postgres/startup_retry.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace wgk::postgres {
namespace {

// TODO(lead): switch to config::Int once wgk_postgres may link wgk_config; this repeats its
// rule (trimmed, base-10, optional sign, anything unreadable gives the fallback).
std::int64_t envInt(const char* key, std::int64_t fallback) {
    const char* raw = std::getenv(key);
    if (raw == nullptr) return fallback;
    std::string_view v(raw);
    const auto first = v.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return fallback;
    v = v.substr(first, v.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (v.front() == '+') {
        v.remove_prefix(1);
        if (v.empty() || v.front() == '+' || v.front() == '-') return fallback;
    }
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || ptr != v.data() + v.size()) return fallback;
    return out;
}

}  // namespace

StartupRetryOptions StartupRetryOptionsFromEnv() {
    const std::int64_t intervalMs =
        std::max<std::int64_t>(envInt("DB_INIT_RETRY_INTERVAL_MS", 5000), 250);
    const std::int64_t attempts =
        std::max<std::int64_t>(envInt("DB_INIT_RETRY_MAX_ATTEMPTS", 0), 0);
    return StartupRetryOptions{std::chrono::milliseconds(intervalMs), attempts};
}

}  // namespace wgk::postgres
