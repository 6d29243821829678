/*
 * Holds one process's configuration behind a lock and merges new values into it. Set builds on the
 * current values, while Adopt starts again from the seed and takes only newer versions. Both copy
 * the result and the hook under the lock and call the hook after releasing it, so a hook may call
 * Get without deadlocking.
 */
#include "coreconfig/store.hpp"

#include <mutex>

#include "base/text.hpp"

namespace wgk::coreconfig {

namespace {

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Empty means "not given". An address of "///" is stripped to nothing before it gets here, so it
// leaves the stored one alone.
void replaceIfSet(std::string& stored, std::string value) {
    if (!value.empty()) stored = std::move(value);
}

}  // namespace

Info mergeInfo(Info into, Info next) {
    next = normalizeInfo(std::move(next));
    // The identity client strips a trailing "/" itself, so the Veyra address keeps it.
    replaceIfSet(into.VeyraURL, std::string(base::trimUnicodeSpace(next.VeyraURL)));
    replaceIfSet(into.ComfyUIURL,
                 withoutTrailingSlashes(std::string(base::trimUnicodeSpace(next.ComfyUIURL))));
    replaceIfSet(into.OrrindelURL,
                 withoutTrailingSlashes(std::string(base::trimUnicodeSpace(next.OrrindelURL))));
    replaceIfSet(into.SkellionURL,
                 withoutTrailingSlashes(std::string(base::trimUnicodeSpace(next.SkellionURL))));
    replaceIfSet(into.SkellionSecret, std::string(base::trimUnicodeSpace(next.SkellionSecret)));
    replaceIfSet(into.QuorvelSecret, std::string(base::trimUnicodeSpace(next.QuorvelSecret)));
    // The list is replaced whole, not appended to, and the single address follows its first entry.
    if (!next.QuorvelURLs.empty()) {
        into.QuorvelURLs = std::move(next.QuorvelURLs);
        into.QuorvelURL = into.QuorvelURLs.front();
    }
    return into;
}

Info Store::Get() const {
    std::shared_lock lock(mu_);
    return info_;
}

void Store::OnUpdate(Hook hook) {
    std::unique_lock lock(mu_);
    onUpdate_ = std::move(hook);
}

void Store::Set(Info next) {
    Info copy;
    Hook hook;
    {
        std::unique_lock lock(mu_);
        info_ = mergeInfo(std::move(info_), std::move(next));
        copy = info_;
        hook = onUpdate_;
    }
    if (hook) hook(copy);
}

asio::awaitable<base::Result<void>> Store::Push(Info next) {
    // Read without the lock, which is why PersistWith must be called before serving.
    if (!persist_) {
        Set(std::move(next));
        co_return base::Result<void>{};
    }
    co_return co_await persist_(std::move(next));
}

bool Store::Adopt(const Info& stored, std::int64_t version) {
    Info copy;
    Hook hook;
    {
        std::unique_lock lock(mu_);
        // Tested under the same lock as the update, so a late version 2 cannot undo version 3.
        // `version_` starts at 0, so the first stored version must be at least 1.
        if (version <= version_) return false;
        // Merged over the seed as a push is, so that a later process sees what the pushing
        // one replied.
        info_ = mergeInfo(seed_, stored);
        version_ = version;
        copy = info_;
        hook = onUpdate_;
    }
    if (hook) hook(copy);
    return true;
}

}  // namespace wgk::coreconfig
