/*
 * Starts a real server process for an end-to-end test and reads numbers off its metrics page. The
 * public RunningServer constructors delegate to the private one, which takes a new or shared
 * database, builds the environment and hands it to startOnFreePort; that fills in the port url()
 * and metric() later use. Two servers can share one database through the shared pointer.
 */
#include "server_fixture.hpp"

#include <chrono>
#include <stdexcept>

#include "support/http_client.hpp"

namespace wgk::testing {

std::string serverBinary() {
    return WGK_SERVER_PATH;
}

std::unique_ptr<postgres::testing::TestDatabase> freshDatabase() {
    auto db = postgres::testing::TestDatabase::create();
    if (!db) throw std::runtime_error("no test database");
    return db;
}

RunningServer::RunningServer(std::map<std::string, std::string> extraEnv)
    : RunningServer(freshDatabase(), std::move(extraEnv)) {}

RunningServer::RunningServer(const RunningServer& other,
                             std::map<std::string, std::string> extraEnv)
    : RunningServer(other.db_, std::move(extraEnv)) {}

RunningServer::RunningServer(std::shared_ptr<postgres::testing::TestDatabase> db,
                             std::map<std::string, std::string> extraEnv)
    : db_(std::move(db)), port_(0) {
    auto env = baseEnv();
    env["DATABASE_URL"] = db_->url();
    // Assigned last, so a test's setting replaces a default of the same name, DATABASE_URL
    // included. PORT is the exception: startOnFreePort sets it afterwards.
    for (auto& [k, v] : extraEnv) env[k] = v;
    process_ = startOnFreePort(serverBinary(), std::move(env), port_);
}

std::optional<double> seriesValue(const std::string& page, const std::string& series) {
    // The space ends the name: asking for "a" matches "a 3" but not "ab 3" or "a{x="1"} 3".
    const std::string head = series + " ";
    for (std::size_t pos = 0; pos < page.size();) {
        auto end = page.find('\n', pos);
        if (end == std::string::npos) end = page.size();
        if (page.compare(pos, head.size(), head) == 0) {
            return std::stod(page.substr(pos + head.size(), end - pos - head.size()));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<double> RunningServer::metric(const std::string& series) const {
    const auto r =
        httpGet(url("/metrics"), {std::string("Authorization: Bearer ") + kMetricsToken});
    if (r.status != 200) return std::nullopt;
    return seriesValue(r.body, series);
}

std::unique_ptr<Process> startOnFreePort(const std::string& binary,
                                         std::map<std::string, std::string> env,
                                         int& port) {
    // A free port can be taken by someone else before the server binds it: try another.
    for (int attempt = 1;; ++attempt) {
        port = freePort();
        env["PORT"] = std::to_string(port);
        auto process = std::make_unique<Process>(binary, env);
        if (process->waitForOutput("listening on", std::chrono::seconds(60))) return process;
        // Only a failure to listen is worth another port; other failures throw at once, and so
        // does the fifth taken port.
        const bool portTaken = process->err().find("server error: listen") != std::string::npos;
        if (!portTaken || attempt == 5) {
            throw std::runtime_error("server did not start:\n" + process->out() + process->err());
        }
    }
}

}  // namespace wgk::testing
