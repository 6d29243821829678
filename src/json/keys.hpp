#pragma once

#include <string_view>

#include "base/error.hpp"
#include "json/decode.hpp"

namespace wgk::json {

// Shared by the document decoder and the streaming sync decoder, so both read keys and report
// type faults alike.

/// Keys match ignoring letter case as Unicode simple folding does for ASCII keys: besides A-Z,
/// the Kelvin sign folds to k and the long s to s.
bool equalFold(std::string_view jsonKey, std::string_view key);

/// "want a JSON <want>, got <type>", Errc::kInvalid.
base::Error typeError(const char* want, Type got);

}  // namespace wgk::json
