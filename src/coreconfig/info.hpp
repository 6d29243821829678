#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace wgk::coreconfig {

/// The addresses (and two secrets) of the installation's core services.
struct Info {
    std::string VeyraURL;
    std::string ComfyUIURL;
    std::string OrrindelURL;
    std::string SkellionURL;
    std::string SkellionSecret;
    /// The primary Quorvel address: always the first entry of QuorvelURLs once normalised.
    std::string QuorvelURL;
    /// Empty means never set (written as null): the store only ever replaces it with a
    /// non-empty list.
    std::vector<std::string> QuorvelURLs;
    std::string QuorvelSecret;
};

/// Trims the Quorvel list, drops its empty entries, falls back to QuorvelURL for an empty
/// list and makes QuorvelURL the list's first entry. Other fields are returned unchanged.
Info normalizeInfo(Info info);

/// Every non-blank address must be an http or https URL with a host; secrets are not checked.
base::Result<void> validateServiceURLs(const Info& info);

/// Push bodies: keys match ignoring case, unknown ones are ignored, null keeps a field.
base::Result<void> decodeJson(json::Reader& r, Info& info);

/// The reply form: blank optional members (ComfyUI, Skellion, secrets) are left out.
void writeJsonValue(json::Writer& w, const Info& info);

}  // namespace wgk::coreconfig
