#pragma once

#include <functional>
#include <shared_mutex>

#include "coreconfig/info.hpp"

namespace wgk::coreconfig {

/// The in-memory core-service configuration. Safe for concurrent use.
class Store {
public:
    using Hook = std::function<void(const Info&)>;

    /// Starts from `initial` as given: no normalising, no validation.
    explicit Store(Info initial = {}) : info_(std::move(initial)) {}

    /// A copy of the current configuration.
    Info Get() const;

    /// Installs the update hook, replacing any earlier one.
    void OnUpdate(Hook hook);

    /// Merges a push: non-empty cleaned values add or replace, nothing is ever cleared. Then
    /// calls the hook with the whole configuration, outside the lock, on the caller's thread.
    void Set(Info next);

private:
    mutable std::shared_mutex mu_;
    Info info_;
    Hook onUpdate_;
};

}  // namespace wgk::coreconfig
