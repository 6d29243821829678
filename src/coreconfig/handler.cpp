#include "coreconfig/handler.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "http/json_reply.hpp"
#include "json/writer.hpp"

namespace wgk::coreconfig {

namespace {

constexpr std::size_t kPushBodyLimit = 4096;

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view s) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
    return out;
}

// Comparing digests keeps the time independent of where, and whether, the lengths differ.
bool secretMatches(std::string_view given, std::string_view secret) {
    const auto a = digest(given);
    const auto b = digest(secret);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// This endpoint's own envelope: "application/json; charset=utf-8" and "error" alone.
http::Response writeJSON(unsigned status, std::string body) {
    return http::jsonResponse(status, std::move(body), http::kJsonUtf8ContentType);
}

http::Response writeError(unsigned status, std::string_view message) {
    return http::jsonErrorResponse(
        status, message, http::kJsonUtf8ContentType, http::ErrorKeys::kError);
}

}  // namespace

http::Handler Handler(std::string secret, Store& store) {
    return [secret = std::move(secret),
            &store](http::Request& req) -> asio::awaitable<http::Response> {
        if (secret.empty() || !secretMatches(req.header("X-Internal-Auth"), secret)) {
            co_return writeError(401, "internal service authentication required");
        }
        auto body = co_await req.readBody(kPushBodyLimit);
        if (!body) co_return writeError(400, http::kInvalidJsonBody);
        Info pushed;
        if (!json::decode(*body, pushed)) co_return writeError(400, http::kInvalidJsonBody);
        if (auto valid = validateServiceURLs(pushed); !valid) {
            co_return writeError(400, valid.error().message());
        }
        // A push that could not be kept for the other processes is refused, so that the
        // sender tries again rather than leave them on different configurations.
        if (auto kept = co_await store.Push(std::move(pushed)); !kept) {
            std::fprintf(stderr, "[coreconfig] push failed: %s\n", kept.error().message().c_str());
            co_return writeError(500, "configuration could not be saved");
        }
        Info current = store.Get();
        current.SkellionSecret.clear();
        current.QuorvelSecret.clear();
        json::Writer w;
        w.beginObject();
        w.key("info");
        writeJsonValue(w, current);
        w.key("ok");
        w.boolean(true);
        w.endObject();
        co_return writeJSON(200, w.take());
    };
}

}  // namespace wgk::coreconfig
