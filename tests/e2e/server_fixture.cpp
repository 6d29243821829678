#include "server_fixture.hpp"

#include <chrono>
#include <stdexcept>

namespace wgk::testing {

std::string serverBinary() { return WGK_SERVER_PATH; }

RunningServer::RunningServer(std::map<std::string, std::string> extraEnv) : port_(freePort()) {
    auto env = baseEnv();
    env["DATABASE_URL"] = db_.url();
    env["PORT"] = std::to_string(port_);
    for (auto& [k, v] : extraEnv) env[k] = v;
    process_ = std::make_unique<Process>(serverBinary(), env);
    if (!process_->waitForOutput("listening on", std::chrono::seconds(60))) {
        throw std::runtime_error("server did not start:\n" + process_->out() + process_->err());
    }
}

}  // namespace wgk::testing
