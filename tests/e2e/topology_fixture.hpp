#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace wgk::testing {

/// An installation on loopback as operators run it: a PostgreSQL primary with a synchronous
/// standby (scripts/pg-cluster.sh), server processes on a connection string naming both, and
/// HAProxy in front of them checking /ready (scripts/topology-lib.sh). Everything is stopped and
/// removed on destruction.
class Topology {
public:
    explicit Topology(int servers, std::map<std::string, std::string> serverEnv = {});
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    /// A URL through the balancer.
    std::string url(const std::string& path) const;
    int balancerPort() const { return balancerPort_; }
    std::string serverUrl(std::size_t i, const std::string& path) const;
    std::size_t servers() const { return servers_.size(); }
    Process& server(std::size_t i) { return *servers_.at(i).process; }

    /// Starts server `i` again on its port (after it stopped) and waits until it listens.
    void startServer(std::size_t i);
    /// Sends `signal` to server `i`.
    void signalServer(std::size_t i, int signal);
    /// The balancer's view of server `i`: "UP", "DOWN", "UP 1/2" (coming up), … ("" unknown).
    std::string balancerState(std::size_t i) const;
    /// How often the balancer had to try a connection to server `i` again, on it or on another
    /// server, because it failed (a port that closed before the balancer saw it go).
    long balancerRetries(std::size_t i) const;
    /// Waits (at most 30 s) until the balancer's view of server `i` is `state`.
    bool waitForBalancerState(std::size_t i, const std::string& state) const;

    /// Kills the primary's postmaster with SIGKILL, as a crashed machine would stop it.
    void killPrimary();
    /// Promotes the standby and waits until it takes writes.
    void promoteStandby();

    /// Runs SQL on whichever database takes writes; the first column of the first row ("" for
    /// none). Throws std::runtime_error with the server's message.
    std::string sql(const std::string& statement) const;
    /// A device token stored for user 1: requests with `auth()` as a header are the device's.
    static constexpr const char* kToken = "topology-device";
    static std::string auth() { return std::string("Authorization: Bearer ") + kToken; }
    /// One request through the balancer with the device token.
    HttpReply call(const std::string& method,
                   const std::string& path,
                   const std::string& body = "",
                   std::vector<std::string> headers = {}) const;

private:
    struct Server {
        int port = 0;
        std::unique_ptr<Process> process;
    };
    void shell(const std::string& script) const;
    /// Column `column` (from 0) of server `i`'s line in the balancer's CSV statistics.
    std::string balancerField(std::size_t i, int column) const;

    std::string dir_;
    int primaryPort_ = 0, standbyPort_ = 0, balancerPort_ = 0, statsPort_ = 0;
    std::string databaseUrl_;
    std::map<std::string, std::string> serverEnv_;
    std::vector<Server> servers_;
    std::unique_ptr<Process> balancer_;
};

}  // namespace wgk::testing
