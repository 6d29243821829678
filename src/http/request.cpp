/*
 * Splits a request target into path and query, decodes percent escapes, and looks up parameters,
 * route values, attributes and the body for a handler. The constructor records path and query as
 * offsets into the stored target; query lookups walk the raw query through findQuery on each call,
 * decoding as they go. Body reads use the fixed body if one was set or no reader exists, and
 * otherwise await the reader.
 */
#include "http/request.hpp"

#include <optional>

namespace wgk::http {

Request::Request(std::string method, std::string target, Headers headers)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)) {
    const std::string_view whole = target_;
    std::string_view t = whole;
    // An absolute-form target ("http://host/path") carries its path after the authority.
    if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
        auto slash = t.find('/', scheme + 3);
        t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
    }
    std::string_view path = t, query;
    if (auto q = t.find('?'); q != std::string_view::npos) {
        path = t.substr(0, q);
        query = t.substr(q + 1);
    }
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    // A view that was never assigned has null data; it maps to the end of the target, so substr
    // there still yields an empty view.
    const auto offset = [&](std::string_view part) {
        return part.data() == nullptr ? whole.size()
                                      : static_cast<std::size_t>(part.data() - whole.data());
    };
    pathPos_ = offset(path);
    pathLen_ = path.size();
    queryPos_ = offset(query);
    queryLen_ = query.size();
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2541"
                // becomes "%41".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

namespace {

// The first match wins, and keys are decoded before comparing, so "%61=1" answers to "a".
std::optional<std::string> findQuery(std::string_view q, std::string_view name) {
    while (!q.empty()) {
        const auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = unescape(pair.substr(0, eq), true);
        if (key != name) continue;
        // A bare name yields an empty string, not nullopt, which is how hasQuery tells it from an
        // absent one.
        return eq == std::string_view::npos ? std::string{} : unescape(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

}  // namespace

std::string Request::queryValue(std::string_view name) const {
    return findQuery(rawQuery(), name).value_or(std::string{});
}

bool Request::hasQuery(std::string_view name) const {
    return findQuery(rawQuery(), name).has_value();
}

std::string_view Request::pathValue(std::string_view name) const {
    for (const auto& [k, v] : pathValues_) {
        if (k == name) return v;
    }
    return {};
}

void Request::setBody(std::string body) {
    fixedBody_ = std::move(body);
    // The flag, not the content, marks the body as set, so an empty fixed body still overrides a
    // reader.
    hasFixedBody_ = true;
}

void Request::setAttribute(std::string_view key, std::any value) {
    for (auto& [k, v] : attributes_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    // Growing the vector may move the entries, so a pointer from attribute() may dangle once a new
    // key is added.
    attributes_.emplace_back(std::string(key), std::move(value));
}

const std::any* Request::attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes_) {
        if (k == key) return &v;
    }
    return nullptr;
}

asio::awaitable<base::Result<std::string_view>> Request::readBody(std::size_t limit) {
    if (hasFixedBody_ || !bodyReader_) {
        if (fixedBody_.size() > limit) {
            co_return base::Error(base::Errc::kTooLarge, "http: request body too large");
        }
        co_return std::string_view(fixedBody_);
    }
    co_return co_await bodyReader_(limit, nullptr);
}

asio::awaitable<base::Result<void>> Request::readBodyInPieces(std::size_t limit,
                                                              const BodySink& sink) {
    // A complete body reaches the sink as one piece, even when empty.
    if (hasFixedBody_ || !bodyReader_) {
        auto body = co_await readBody(limit);
        if (!body) co_return body.error();
        sink(*body);
        co_return base::Result<void>{};
    }
    auto read = co_await bodyReader_(limit, &sink);
    if (!read) co_return read.error();
    co_return base::Result<void>{};
}

}  // namespace wgk::http
