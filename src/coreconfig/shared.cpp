/*
 * Shares the core service configuration between processes through the database, with its two
 * secrets sealed. A push is merged into the stored configuration, saved, and only then adopted by
 * the local Store; the follower reloads the stored state each time followCoreConfig calls back.
 * start connects both paths and needs an object owned by a shared_ptr. stop cancels the follower
 * and keeps a reload that finishes later from touching the Store.
 */
#include "coreconfig/shared.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/hex.hpp"
#include "json/writer.hpp"
#include "store/core_config.hpp"

namespace wgk::coreconfig {

namespace {

// Sealed bytes are laid out as nonce, ciphertext and tag, then written as hexadecimal. Twelve
// bytes is the nonce length OpenSSL's GCM assumes by default, and no other length is set below.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Its own derivation, so the sealing key is never the internal secret itself.
Key sealingKey(std::string_view secret) {
    // This text is part of the key: changing it makes every value sealed so far impossible to
    // open.
    std::string text = "wgkonni core-service secrets\n";
    text += secret;
    Key key{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
    return key;
}

// Two digits make one byte: "3f" gives 3 << 4 | 15, which is 63. Upper-case digits are refused,
// and an empty string gives no bytes.
base::Result<std::vector<unsigned char>> fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return base::makeError("sealed secrets: odd length");
    std::vector<unsigned char> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return base::makeError("sealed secrets: not hexadecimal");
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The addresses as stored: the reply form without the secrets.
std::string addressesJson(Info info) {
    // info is a copy, so the caller still has its secrets for sealing; writeJsonValue then omits
    // the emptied members.
    info.SkellionSecret.clear();
    info.QuorvelSecret.clear();
    json::Writer w;
    writeJsonValue(w, info);
    return w.take();
}

base::Result<Info> decodeStored(const store::StoredCoreConfig& stored, std::string_view secret) {
    Info info;
    // Version 0 stands for nothing saved yet, so stored.info is not parsed.
    if (stored.version == 0) return info;
    if (auto decoded = json::decode(stored.info, info); !decoded) {
        return base::wrap("stored core config", decoded.error());
    }
    if (!stored.secrets.empty()) {
        // Sealed under another SECRET: the addresses still count; the secrets are lost.
        (void)openSecrets(stored.secrets, secret, info);
    }
    return info;
}

}  // namespace

base::Result<std::string> sealSecrets(const Info& info, std::string_view secret) {
    // The empty string makes decodeStored skip the opening step. When just one secret is set, the
    // other is sealed as "".
    if (info.SkellionSecret.empty() && info.QuorvelSecret.empty()) return std::string();
    json::Writer w;
    w.beginObject();
    w.key("skellionSecret");
    w.string(info.SkellionSecret);
    w.key("quorvelSecret");
    w.string(info.QuorvelSecret);
    w.endObject();
    const std::string plain = w.take();

    const Key key = sealingKey(secret);
    // A text of 50 bytes needs 78: the nonce at 0, the ciphertext at 12 and the tag at 62, which
    // become 156 hexadecimal digits.
    std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
    // Each seal needs a new nonce: the key depends on the secret alone, and GCM loses its
    // protection when a nonce repeats under one key.
    if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) {
        return base::makeError("seal secrets: random source failed");
    }
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    // GCM's ciphertext is as long as its text, so the tag's place is known beforehand. The tag
    // itself exists only after EVP_EncryptFinal_ex, so it is fetched last.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(),
                          out.data() + kNonceBytes,
                          &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(),
                            EVP_CTRL_GCM_GET_TAG,
                            static_cast<int>(kTagBytes),
                            out.data() + kNonceBytes + plain.size()) != 1) {
        return base::makeError("seal secrets: cipher failed");
    }
    return base::hexEncode(out);
}

// info is written only after the tag, the JSON and both members have been checked, so a failure
// leaves it as it was. decodeStored depends on this when it ignores the result.
base::Result<void> openSecrets(std::string_view sealed, std::string_view secret, Info& info) {
    auto bytes = fromHex(sealed);
    if (!bytes) return bytes.error();
    // Guards the unsigned subtraction below, which would wrap round to a huge length for fewer
    // than 28 bytes.
    if (bytes->size() < kNonceBytes + kTagBytes) return base::makeError("sealed secrets: short");
    const std::size_t textBytes = bytes->size() - kNonceBytes - kTagBytes;
    const Key key = sealingKey(secret);
    std::string plain(textBytes, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    // The tag must be set before EVP_DecryptFinal_ex, which compares it. The bytes in plain must
    // not be used until that call succeeds, because a wrong secret or an altered value is noticed
    // only there.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes->data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(),
                          reinterpret_cast<unsigned char*>(plain.data()),
                          &len,
                          bytes->data() + kNonceBytes,
                          static_cast<int>(textBytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(),
                            EVP_CTRL_GCM_SET_TAG,
                            static_cast<int>(kTagBytes),
                            bytes->data() + kNonceBytes + textBytes) != 1 ||
        EVP_DecryptFinal_ex(
            ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
        return base::makeError("sealed secrets: cannot be opened with this SECRET");
    }
    boost::system::error_code ec;
    const auto value = boost::json::parse(plain, ec);
    if (ec || !value.is_object()) return base::makeError("sealed secrets: not an object");
    const auto& o = value.as_object();
    const auto* skellion = o.if_contains("skellionSecret");
    const auto* quorvel = o.if_contains("quorvelSecret");
    if (skellion == nullptr || !skellion->is_string() || quorvel == nullptr ||
        !quorvel->is_string()) {
        return base::makeError("sealed secrets: not an object");
    }
    info.SkellionSecret = std::string(skellion->as_string());
    info.QuorvelSecret = std::string(quorvel->as_string());
    return {};
}

SharedConfig::SharedConfig(asio::any_io_executor ex,
                           std::shared_ptr<postgres::Pool> pool,
                           Store& store,
                           std::string secret)
    : ex_(std::move(ex)), pool_(std::move(pool)), store_(store), secret_(std::move(secret)) {}

asio::awaitable<base::Result<void>> SharedConfig::reload() {
    auto stored = co_await store::readCoreConfig(*pool_);
    if (!stored) co_return stored.error();
    // With nothing saved, the store keeps the configuration it already has instead of adopting an
    // empty one.
    if (stored->version == 0) co_return base::Result<void>{};
    auto info = decodeStored(*stored, secret_);
    if (!info) co_return info.error();
    // A read that ends after stop() may outlive the store.
    if (stopped_) co_return base::Result<void>{};
    store_.Adopt(*info, stored->version);
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> SharedConfig::load() {
    co_return co_await reload();
}

asio::awaitable<base::Result<void>> SharedConfig::push(Info pushed) {
    // Filled by the callback and read after the save. The merge starts from the stored
    // configuration and not from store_, so values saved by another process are kept.
    Info merged;
    auto saved = co_await store::saveCoreConfig(
        *pool_,
        [&](const store::StoredCoreConfig& current) -> base::Result<store::StoredCoreConfig> {
            auto info = decodeStored(current, secret_);
            if (!info) return info.error();
            merged = mergeInfo(std::move(*info), pushed);
            auto sealed = sealSecrets(merged, secret_);
            if (!sealed) return sealed.error();
            // The 0 is not the version that gets adopted; that one comes from the result of the
            // save.
            return store::StoredCoreConfig{0, addressesJson(merged), std::move(*sealed)};
        });
    if (!saved) co_return saved.error();
    // Reached only after a successful save, so a failed push leaves the local store unchanged.
    store_.Adopt(merged, saved->version);
    co_return base::Result<void>{};
}

// The coroutine frame holds self, which keeps the object alive while the follower runs. The
// callback refers to self and failing in that same frame.
asio::awaitable<void> SharedConfig::follow(std::shared_ptr<SharedConfig> self) {
    bool failing = false;
    co_await store::followCoreConfig(self->pool_, [&self, &failing]() -> asio::awaitable<void> {
        auto r = co_await self->reload();
        // Only the first failure in a row is printed: fail, fail, success, fail gives two
        // messages.
        if (!r && !failing) {
            std::fprintf(stderr, "[coreconfig] read failed: %s\n", r.error().message().c_str());
        }
        failing = !r;
    });
}

void SharedConfig::start() {
    // The callback shares ownership, so the object lives at least as long as the callback is kept.
    // shared_from_this needs an existing shared_ptr owner, so this step cannot move into the
    // constructor.
    store_.PersistWith(
        [self = shared_from_this()](Info pushed) { return self->push(std::move(pushed)); });
    // The bound slot is what lets stop_ reach the running coroutine.
    asio::co_spawn(ex_,
                   follow(shared_from_this()),
                   asio::bind_cancellation_slot(stop_.slot(), [](const std::exception_ptr& e) {
                       if (e) std::fprintf(stderr, "[coreconfig] follower stopped after a fault\n");
                   }));
}

void SharedConfig::stop() {
    // The flag is set before the signal, so a reload resumed by the cancellation already sees it
    // and leaves store_ alone.
    stopped_ = true;
    stop_.emit(asio::cancellation_type::all);
}

}  // namespace wgk::coreconfig
