#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// Input rules for account names, addresses and passwords; the error messages go to the
// client as they are.

namespace wgk::auth {

/// Trimmed; "" passes (callers decide whether a name is required). Errors: "username is too
/// long" past 64 code points, "username cannot contain @".
base::Result<std::string> normalizeProxyUsername(std::string_view username);

/// Trimmed and lower case; must hold "@" and fit 254 bytes, else "a valid email is required".
base::Result<std::string> normalizeProxyEmail(std::string_view email);

/// Used as sent: at least 8 code points and at most 72 bytes.
base::Result<void> validateProxyPassword(std::string_view password);

}  // namespace wgk::auth
