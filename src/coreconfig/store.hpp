#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "coreconfig/info.hpp"

namespace wgk::coreconfig {

/// `into` with a push merged in: non-empty cleaned values of `next` add or replace, nothing is
/// ever cleared.
Info mergeInfo(Info into, Info next);

/// The core-service configuration of this process. Safe for concurrent use.
class Store {
public:
    using Hook = std::function<void(const Info&)>;
    /// Keeps a push where every process finds it and adopts it here (SharedConfig::push).
    using Persist = std::function<asio::awaitable<base::Result<void>>(Info)>;

    /// Starts from `initial` as given: no normalising, no validation. Stored configurations
    /// are merged over it.
    explicit Store(Info initial = {}) : seed_(initial), info_(std::move(initial)) {}

    /// A copy of the current configuration.
    Info Get() const;

    /// Installs the update hook, replacing any earlier one.
    void OnUpdate(Hook hook);

    /// Merges a push into this process's configuration, then calls the hook with the whole
    /// configuration, outside the lock, on the caller's thread.
    void Set(Info next);

    /// Makes pushes go through `persist` instead of Set. Installed once, before serving.
    void PersistWith(Persist persist) { persist_ = std::move(persist); }
    /// A push: through the persisting function when there is one, else Set.
    asio::awaitable<base::Result<void>> Push(Info next);

    /// Takes the configuration stored as `version`: the seed with `stored` merged over it,
    /// then the hook as for Set. An older or the same version changes nothing and calls
    /// nothing; false then.
    bool Adopt(const Info& stored, std::int64_t version);

private:
    const Info seed_;
    Persist persist_;
    mutable std::shared_mutex mu_;
    Info info_;
    std::int64_t version_ = 0;
    Hook onUpdate_;
};

}  // namespace wgk::coreconfig
