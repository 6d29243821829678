#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "postgres/testing/test_database.hpp"
#include "support/process.hpp"

namespace wgk::testing {

/// Starts `binary` with `env` and PORT set to a port free on every interface (stored in `port`),
/// trying another port when the chosen one was taken before the server bound it; throws when the
/// server does not say it listens.
std::unique_ptr<Process> startOnFreePort(const std::string& binary,
                                         std::map<std::string, std::string> env,
                                         int& port);

/// The METRICS_TOKEN to start a server with whose metrics a test reads (RunningServer::metric).
inline constexpr const char* kMetricsToken = "test-metrics-token";

/// The value of one series (its exact name and labels) on a metrics page, or nullopt.
std::optional<double> seriesValue(const std::string& page, const std::string& series);

/// The real server binary on a free loopback port with a fresh database.
class RunningServer {
public:
    explicit RunningServer(std::map<std::string, std::string> extraEnv = {});
    /// A second server process on `other`'s database (kept alive while either runs).
    RunningServer(const RunningServer& other, std::map<std::string, std::string> extraEnv);

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    /// A series of the metrics page, read with kMetricsToken; nullopt when the page or the
    /// series is missing. What a test waits on to see work under way inside the server.
    std::optional<double> metric(const std::string& series) const;
    Process& process() { return *process_; }
    const postgres::testing::TestDatabase& db() const { return *db_; }

private:
    RunningServer(std::shared_ptr<postgres::testing::TestDatabase> db,
                  std::map<std::string, std::string> extraEnv);

    std::shared_ptr<postgres::testing::TestDatabase> db_;
    int port_;
    std::unique_ptr<Process> process_;
};

/// A fresh database for a server under test; throws when there is none (the test failure
/// recorded with it says why).
std::unique_ptr<postgres::testing::TestDatabase> freshDatabase();

/// Path of the server binary under test.
std::string serverBinary();

}  // namespace wgk::testing
