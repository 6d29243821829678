/*
 * Runs a fake identity service and a server pointed at it for a whole suite, with helpers for
 * sending requests and reading error replies.
 */
#include "identity_fixture.hpp"

#include <boost/json.hpp>

namespace wgk::testing {

void IdentityConnected::SetUpTestSuite() {
    // The fake comes first because its URL goes into the server's environment; teardown goes the
    // other way round.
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

std::string errorText(const HttpReply& r) {
    // A body that is not an object with both texts throws, which fails the test.
    const auto o = boost::json::parse(r.body).as_object();
    const std::string error(o.at("error").as_string());
    const std::string message(o.at("message").as_string());
    // The prefix makes a disagreement show up in the caller's comparison.
    return error == message ? error : "MISMATCH " + error + " / " + message;
}

HttpReply sendFrom(const RunningServer& server,
                   const std::string& method,
                   const std::string& path,
                   const std::string& client,
                   const std::string& body,
                   std::vector<std::string> headers) {
    HttpCall c;
    c.method = method;
    c.url = server.url(path);
    c.headers = std::move(headers);
    if (!client.empty()) c.headers.push_back("X-Forwarded-For: " + client);
    if (!body.empty()) {
        c.headers.push_back("Content-Type: application/json");
        c.body = body;
    }
    return httpCall(c);
}

}  // namespace wgk::testing
