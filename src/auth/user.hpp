#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "authclient/records.hpp"
#include "json/writer.hpp"

namespace wgk::auth {

/// The user of a request, as the rest of the server sees it.
struct ProxyUser {
    std::int64_t ID = 0;
    std::string Email;
    std::string Username;
    /// As Veyra reported it, not normalised.
    std::string Role;
    bool CanManageUsers = false;
    bool MFAEnabled = false;

    /// The ID in decimal.
    std::string text() const { return std::to_string(ID); }
};

/// "id", "email", "username" and "role" (both left out when empty), "canManageUsers",
/// "mfaEnabled".
void writeJsonValue(json::Writer& w, const ProxyUser& user);

/// The placeholder profile of disabled mode and of installations without required login;
/// a fresh copy at every call.
ProxyUser adminProfile();

/// "admin" and "superadmin" exactly as written; "user" for everything else.
std::string NormalizeRole(std::string_view role);
bool CanManageUsers(std::string_view role);

/// Veyra's profile as the server's user record.
ProxyUser toUser(const authclient::PublicUser& profile);

}  // namespace wgk::auth
