#pragma once

#include <string_view>

namespace wgk::store {

/// The whole schema: creates a new database and upgrades one of an earlier release. Every
/// statement is idempotent; run as one script it is applied whole or not at all.
extern const std::string_view kSchemaScript;

}  // namespace wgk::store
