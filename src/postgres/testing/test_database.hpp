#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/asio.hpp"

namespace wgk::postgres::testing {

/// A database of its own for one test suite: created from TEST_DATABASE_URL as
/// wgk_test_<random>, dropped (with its sessions) on destruction.
class TestDatabase {
public:
    /// Records a test failure and returns nullptr when TEST_DATABASE_URL is unset or the
    /// database cannot be created.
    static std::unique_ptr<TestDatabase> create();
    ~TestDatabase();

    const std::string& name() const { return name_; }
    /// Connection string of the new database.
    std::string url(const std::map<std::string, std::string>& extra = {}) const;
    /// Connection string of the cluster's maintenance database (TEST_DATABASE_URL itself).
    const std::string& adminUrl() const { return adminUrl_; }

private:
    TestDatabase(std::string adminUrl, std::string name)
        : adminUrl_(std::move(adminUrl)), name_(std::move(name)) {}

    std::string adminUrl_;
    std::string name_;
};

/// Rebuilds a connection string (URL or key=value) with some keywords replaced.
std::string withConnOptions(const std::string& url,
                            const std::map<std::string, std::string>& overrides);

/// Runs a coroutine on ioc until it finishes, handling whatever else is queued meanwhile
/// (pool timers keep ioc busy, so run() alone would not return).
template <class T>
T runSync(asio::io_context& ioc, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
    ioc.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (ioc.run_one_for(std::chrono::milliseconds(50)) == 0 && ioc.stopped()) {
            ioc.restart();
        }
    }
    return fut.get();
}

}  // namespace wgk::postgres::testing
