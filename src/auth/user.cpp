/*
 * Builds the server's user record from Veyra's profile or as a placeholder, derives the
 * user-management right from the role, and writes the record as JSON.
 */
#include "auth/user.hpp"

namespace wgk::auth {

void writeJsonValue(json::Writer& w, const ProxyUser& user) {
    w.beginObject();
    w.key("id");
    w.integer(user.ID);
    w.key("email");
    w.string(user.Email);
    if (!user.Username.empty()) {
        w.key("username");
        w.string(user.Username);
    }
    if (!user.Role.empty()) {
        w.key("role");
        w.string(user.Role);
    }
    w.key("canManageUsers");
    w.boolean(user.CanManageUsers);
    w.key("mfaEnabled");
    w.boolean(user.MFAEnabled);
    w.endObject();
}

ProxyUser adminProfile() {
    return ProxyUser{0, "", "Admin", "superadmin", true, false};
}

std::string NormalizeRole(std::string_view role) {
    if (role == "admin" || role == "superadmin") return std::string(role);
    return "user";
}

bool CanManageUsers(std::string_view role) {
    // Rests on NormalizeRole, so an unknown, empty or differently cased role gets no right:
    // "Admin" becomes "user".
    return NormalizeRole(role) != "user";
}

ProxyUser toUser(const authclient::PublicUser& profile) {
    // Positional initialisation: the order must match the fields of ProxyUser.
    return ProxyUser{profile.id,
                     profile.email,
                     profile.username,
                     profile.role,
                     CanManageUsers(profile.role),
                     profile.totpEnabled};
}

}  // namespace wgk::auth
