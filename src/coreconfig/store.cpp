/*
 * Keeps one configuration behind a reader-writer lock and merges pushes into it field by field. A
 * push is normalised before the lock is taken, merged and copied under it, and handed to the hook
 * after it is released.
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

void replaceIfSet(std::string& stored, std::string value) {
    if (!value.empty()) stored = std::move(value);
}

}  // namespace

Info Store::Get() const {
    std::shared_lock lock(mu_);
    return info_;
}

void Store::OnUpdate(Hook hook) {
    std::unique_lock lock(mu_);
    onUpdate_ = std::move(hook);
}

void Store::Set(Info next) {
    next = normalizeInfo(std::move(next));
    Info copy;
    Hook hook;
    {
        std::unique_lock lock(mu_);
        // The identity client strips a trailing "/" itself, so the Veyra address keeps it.
        replaceIfSet(info_.VeyraURL, std::string(base::trimUnicodeSpace(next.VeyraURL)));
        replaceIfSet(info_.ComfyUIURL,
                     withoutTrailingSlashes(std::string(base::trimUnicodeSpace(next.ComfyUIURL))));
        replaceIfSet(info_.OrrindelURL,
                     withoutTrailingSlashes(std::string(base::trimUnicodeSpace(next.OrrindelURL))));
        replaceIfSet(info_.SkellionURL,
                     withoutTrailingSlashes(std::string(base::trimUnicodeSpace(next.SkellionURL))));
        replaceIfSet(info_.SkellionSecret,
                     std::string(base::trimUnicodeSpace(next.SkellionSecret)));
        replaceIfSet(info_.QuorvelSecret, std::string(base::trimUnicodeSpace(next.QuorvelSecret)));
        // The list is replaced as a whole, not merged entry by entry, and QuorvelURL moves with it
        // so that it stays the first entry.
        if (!next.QuorvelURLs.empty()) {
            info_.QuorvelURLs = std::move(next.QuorvelURLs);
            info_.QuorvelURL = info_.QuorvelURLs.front();
        }
        copy = info_;
        hook = onUpdate_;
    }
    // A hook that calls Get or Set would lock the non-recursive mutex again if this ran under the
    // lock. The copies taken there give it the state this push produced.
    if (hook) hook(copy);
}

}  // namespace wgk::coreconfig
