/*
 * Keeps one fixed-window counter per key under a single mutex; callers supply the time, and
 * expired entries stay in the table until a new key needs room.
 */
#include "auth/attempt_limiter.hpp"

namespace wgk::auth {

AttemptLimiter::AttemptLimiter(int limit, Duration window, std::size_t maxKeys)
    : window_(window), limit_(limit), maxKeys_(maxKeys) {}

bool AttemptLimiter::allow(std::string_view key, TimePoint now) {
    std::lock_guard lock(mu_);
    const std::string k(key);
    if (!counts_.contains(k) && counts_.size() >= maxKeys_) {
        std::erase_if(counts_, [&](const auto& entry) {
            return entry.second.windowStart && now - *entry.second.windowStart >= window_;
        });
        // Checked before counts_[k] inserts, so the table never exceeds `maxKeys_` and a refused
        // new key leaves no entry.
        if (counts_.size() >= maxKeys_) return false;
    }
    Counter& c = counts_[k];
    if (!c.windowStart || now - *c.windowStart >= window_) {
        c.windowStart = now;
        c.count = 0;
    }
    ++c.count;
    return c.count <= limit_;
}

std::size_t AttemptLimiter::keyCount() const {
    std::lock_guard lock(mu_);
    return counts_.size();
}

}  // namespace wgk::auth
