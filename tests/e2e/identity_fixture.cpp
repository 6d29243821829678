/*
 * Starts the fake identity service before the server, whose environment needs its address, and
 * stops the two in reverse order.
 */
#include "identity_fixture.hpp"

#include <boost/json.hpp>

namespace wgk::testing {

void IdentityConnected::SetUpTestSuite() {
    veyra_ = new FakeIdentity();
    server_ = new RunningServer(
        {{"SECRET", kSecret}, {"VEYRA_URL", veyra_->url()}, {"TRUSTED_PROXIES", "127.0.0.1"}});
}

void IdentityConnected::TearDownTestSuite() {
    delete server_;
    delete veyra_;
    server_ = nullptr;
    veyra_ = nullptr;
}

// When the two texts differ, the result starts with MISMATCH, so a comparison with the expected
// text fails and shows both. A missing key makes at() throw.
std::string errorText(const HttpReply& r) {
    const auto o = boost::json::parse(r.body).as_object();
    const std::string error(o.at("error").as_string());
    const std::string message(o.at("message").as_string());
    return error == message ? error : "MISMATCH " + error + " / " + message;
}

}  // namespace wgk::testing
