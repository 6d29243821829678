#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/fake_identity.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {

/// The internal secret the connected servers are given.
inline constexpr const char* kSecret = "internal-s3cret";

/// One server per suite, connected to a fake identity service, with the loopback peer as a
/// trusted proxy (so tests can speak from addresses of their own).
class IdentityConnected : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static FakeIdentity& veyra() { return *veyra_; }
    static RunningServer& server() { return *server_; }

private:
    static inline FakeIdentity* veyra_ = nullptr;
    static inline RunningServer* server_ = nullptr;
};

/// The auth envelope's text, checking that "error" and "message" agree.
std::string errorText(const HttpReply& r);

/// One request to `server` as the client at `client` (sent as X-Forwarded-For, which the test
/// servers trust; none when empty), with a JSON body when there is one.
HttpReply sendFrom(const RunningServer& server,
                   const std::string& method,
                   const std::string& path,
                   const std::string& client,
                   const std::string& body = "",
                   std::vector<std::string> headers = {});

}  // namespace wgk::testing
