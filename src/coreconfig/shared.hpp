#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "coreconfig/store.hpp"
#include "postgres/pool.hpp"

namespace wgk::coreconfig {

/// Keeps a process's Store in step with the configuration stored in the database: pushes are
/// merged there and adopted here, and pushes to other processes reach this one within a moment
/// (store/core_config). The two secrets are stored sealed with a key derived from `secret`.
class SharedConfig : public std::enable_shared_from_this<SharedConfig> {
public:
    /// `store` must outlive this; run() and stop() belong to `ex`.
    SharedConfig(asio::any_io_executor ex,
                 std::shared_ptr<postgres::Pool> pool,
                 Store& store,
                 std::string secret);

    /// Adopts the stored configuration, if one was pushed.
    asio::awaitable<base::Result<void>> load();
    /// Merges a push into the stored configuration and adopts the result here.
    asio::awaitable<base::Result<void>> push(Info pushed);

    /// Follows the stored configuration until stop(); pushes go through this from now on.
    void start();
    /// Ends the following; the store is not touched afterwards.
    void stop();

private:
    asio::awaitable<base::Result<void>> reload();
    static asio::awaitable<void> follow(std::shared_ptr<SharedConfig> self);

    asio::any_io_executor ex_;
    std::shared_ptr<postgres::Pool> pool_;
    Store& store_;
    const std::string secret_;
    asio::cancellation_signal stop_;
    std::atomic<bool> stopped_{false};
};

/// The secrets of `info` sealed under `secret` (AES-256-GCM, fresh nonce), in hexadecimal; empty
/// when both are empty.
base::Result<std::string> sealSecrets(const Info& info, std::string_view secret);
/// Fills the secrets of `info` from sealSecrets' text; an error when `secret` does not open it.
base::Result<void> openSecrets(std::string_view sealed, std::string_view secret, Info& info);

}  // namespace wgk::coreconfig
