/*
 * Keeps the texts of auth failures in one place as compile-time constants, so a guard and a
 * handler that refuse for the same reason send the same words. Some are sent straight to the
 * client, while others first travel inside an error value.
 */
#pragma once

#include <string_view>

#include "http/json_reply.hpp"

// The fixed messages the auth guards and handlers put into their reply envelope.

namespace wgk::auth {

inline constexpr std::string_view kErrUnauthorized = "authentication required";
inline constexpr std::string_view kErrForbidden = "administrator access required";
inline constexpr std::string_view kErrInvalidLogin = "Invalid username or password.";
inline constexpr std::string_view kErrFeatureRequiresVeyra =
    "This feature requires Veyra to be enabled.";
inline constexpr std::string_view kErrVeyraUnavailable =
    "Unable to reach the authentication service. Please try again shortly.";
// Service stores this as its configuration error, which makes CurrentUser fail. Service::Optional
// answers such a failure with kErrVeyraUnavailable instead.
inline constexpr std::string_view kErrSecretNotSet = "SECRET environment variable is not set.";
inline constexpr std::string_view kErrTooManyAttempts = "Too many attempts. Try again later.";
inline constexpr std::string_view kErrSetupRequiresLogin =
    "Account setup is only available while login is required.";
inline constexpr std::string_view kErrNoLoginRequiredStore =
    "the login-required setting has no store to save to";
inline constexpr std::string_view kErrCrossSiteRequest = "cross-site request refused";
inline constexpr std::string_view kErrJsonContentType = "request body must be application/json";
// An alias, so the auth routes and the http layer cannot drift apart in wording.
inline constexpr std::string_view kErrInvalidJsonBody = http::kInvalidJsonBody;
inline constexpr std::string_view kErrSelfServiceProfile =
    "Self-service profile editing is only available to administrator accounts; ask an "
    "administrator to update this account.";

}  // namespace wgk::auth
