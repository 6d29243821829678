/*
 * Feeds each fuzz input, taken as text, to two independent checks: that a decoded digest request
 * survives being written and decoded again, and that making JSON canonical twice changes nothing
 * more. Input that does not parse ends only the check that met it.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/digest.hpp"
#include "base/testing/fuzz_check.hpp"
#include "json/canonical.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace wgk::api {
namespace {

using base::testing::fuzzCheck;

// A body that decodes gives ids that, written out again, decode to the same ids.
void checkRequest(std::string_view body) {
    DigestRequest decoded;
    const auto r = json::decode(body, decoded);
    if (!r) {
        // Refusing a body is a normal outcome, but it must be reported as kInvalid.
        fuzzCheck(r.error().code() == base::Errc::kInvalid, "decode errors are kInvalid");
        return;
    }
    json::Writer w;
    w.beginObject();
    w.key("listIds");
    w.beginArray();
    for (const auto& id : decoded.listIds) w.string(id);
    w.endArray();
    w.endObject();
    DigestRequest again;
    fuzzCheck(json::decode(w.str(), again).has_value(), "written ids decode");
    fuzzCheck(again.listIds == decoded.listIds, "written ids decode to themselves");
}

// The canonical form of a value is itself canonical.
void checkCanonical(std::string_view body) {
    std::string once;
    if (!json::appendCanonicalJson(once, body)) return;
    std::string twice;
    fuzzCheck(json::appendCanonicalJson(twice, once).has_value(), "a canonical form parses");
    fuzzCheck(twice == once, "the canonical form is a fixed point");
}

}  // namespace
}  // namespace wgk::api

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    wgk::api::checkRequest(body);
    wgk::api::checkCanonical(body);
    return 0;
}
