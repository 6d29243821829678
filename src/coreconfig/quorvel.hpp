#pragma once

#include <functional>
#include <string>
#include <utility>

namespace wgk::coreconfig {

/// The handle of the Quorvel node service. It only carries its settings: nothing in this
/// server sends requests through it.
class QuorvelClient {
public:
    using UrlSource = std::function<std::string()>;

    QuorvelClient(std::string secret, UrlSource baseURL)
        : secret_(std::move(secret)), baseURL_(std::move(baseURL)) {}

    /// The address at this moment, asked from the source on every call.
    std::string baseURL() const { return baseURL_ ? baseURL_() : std::string(); }
    const std::string& secret() const { return secret_; }

private:
    std::string secret_;
    UrlSource baseURL_;
};

}  // namespace wgk::coreconfig
