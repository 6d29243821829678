#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authclient/records.hpp"
#include "json/writer.hpp"

namespace wgk::auth {

/// RFC 3339 with only the fraction digits that are not zero and the offset as received ("Z"
/// for UTC); the zero time "0001-01-01T00:00:00Z" when Veyra sent none.
std::string formatRFC3339(const authclient::DateTime& t);

/// The managed-user reply object: "id", "username", "email", the normalised "role",
/// "createdAt".
void managedUserPayload(json::Writer& w, const authclient::ManagedUser& user);

/// A base-10 signed 64-bit id: an optional sign, then digits only.
std::optional<std::int64_t> parseUserId(std::string_view text);

}  // namespace wgk::auth
