#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/fake_identity.hpp"

namespace wgk::testing {

/// A stateful stand-in for the identity service, served by a FakeIdentity: the first account's
/// registration, login with TOTP two-factor, sessions as "auth_session" cookies, the profile
/// lookup, TOTP set-up, confirmation and removal, and managed users for administrators. Enough
/// of Veyra's wire protocol for the dashboard's browser tests; requests it does not
/// know get the FakeIdentity's 404.
class FakeVeyra {
public:
    FakeVeyra();
    ~FakeVeyra();
    FakeVeyra(const FakeVeyra&) = delete;
    FakeVeyra& operator=(const FakeVeyra&) = delete;

    /// "http://127.0.0.1:<port>", for VEYRA_URL.
    std::string url() const;
    FakeIdentity& transport() { return identity_; }

    /// The RFC 6238 code (SHA-1, 6 digits, 30-second steps) of a base32 secret at a time.
    static std::string totpCode(std::string_view base32Secret, std::int64_t unixSeconds);

private:
    struct State;
    std::shared_ptr<State> state_;
    FakeIdentity identity_;
};

}  // namespace wgk::testing
