/*
 * Cleans, checks and converts core service addresses between JSON and Info. decodeJson fills an
 * Info, validateServiceURLs accepts or refuses it as a whole, and normalizeInfo brings the single
 * Quorvel address and the list into agreement. The check trims for itself, so it also works on an
 * Info that has not been normalised. writeJsonValue writes any secret that is still set, so a
 * caller that must not show them clears them first.
 */
#include "coreconfig/info.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "http/headers.hpp"

namespace wgk::coreconfig {

namespace {

bool acceptableServiceUrl(std::string_view address) {
    auto url = boost::urls::parse_uri_reference(address);
    if (!url) return false;
    const auto scheme = url->scheme();
    return (base::equalsIgnoringAsciiCase(scheme, "http") ||
            base::equalsIgnoringAsciiCase(scheme, "https")) &&
           !url->encoded_host().empty();
}

}  // namespace

Info normalizeInfo(Info info) {
    std::vector<std::string> urls;
    for (const auto& u : info.QuorvelURLs) {
        auto trimmed = std::string(base::trimUnicodeSpace(u));
        if (!trimmed.empty()) urls.push_back(std::move(trimmed));
    }
    if (urls.empty()) {
        if (auto single = std::string(base::trimUnicodeSpace(info.QuorvelURL)); !single.empty()) {
            urls.push_back(std::move(single));
        }
    }
    info.QuorvelURLs = std::move(urls);
    info.QuorvelURL = info.QuorvelURLs.empty() ? std::string() : info.QuorvelURLs.front();
    return info;
}

base::Result<void> validateServiceURLs(const Info& info) {
    // The pointers lead into info, which outlives the loop, so no address is copied. QuorvelURL is
    // checked even beside a list that would replace it in normalizeInfo.
    std::vector<const std::string*> addresses = {
        &info.VeyraURL, &info.ComfyUIURL, &info.OrrindelURL, &info.SkellionURL, &info.QuorvelURL};
    for (const auto& u : info.QuorvelURLs) addresses.push_back(&u);
    for (const auto* address : addresses) {
        const auto trimmed = base::trimUnicodeSpace(*address);
        if (trimmed.empty()) continue;
        if (!acceptableServiceUrl(trimmed)) {
            return base::Error(base::Errc::kInvalid,
                               "core service URL must be an http or https URL with a host");
        }
    }
    return {};
}

base::Result<void> decodeJson(json::Reader& r, Info& info) {
    return json::decodeObject(r,
                              {{"veyraUrl", info.VeyraURL},
                               {"comfyUiUrl", info.ComfyUIURL},
                               {"orrindelUrl", info.OrrindelURL},
                               {"skellionUrl", info.SkellionURL},
                               {"skellionSecret", info.SkellionSecret},
                               {"quorvelUrl", info.QuorvelURL},
                               {"quorvelUrls", info.QuorvelURLs},
                               {"quorvelSecret", info.QuorvelSecret}});
}

void writeJsonValue(json::Writer& w, const Info& info) {
    auto optional = [&w](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        w.key(key);
        w.string(value);
    };
    w.beginObject();
    w.key("veyraUrl");
    w.string(info.VeyraURL);
    optional("comfyUiUrl", info.ComfyUIURL);
    w.key("orrindelUrl");
    w.string(info.OrrindelURL);
    optional("skellionUrl", info.SkellionURL);
    optional("skellionSecret", info.SkellionSecret);
    w.key("quorvelUrl");
    w.string(info.QuorvelURL);
    w.key("quorvelUrls");
    if (info.QuorvelURLs.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& u : info.QuorvelURLs) w.string(u);
        w.endArray();
    }
    optional("quorvelSecret", info.QuorvelSecret);
    w.endObject();
}

}  // namespace wgk::coreconfig
