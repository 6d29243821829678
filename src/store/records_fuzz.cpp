#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_check.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "store/records.hpp"

namespace wgk::store {
namespace {

using base::testing::fuzzCheck;

template <class T>
std::string toJson(const T& value) {
    json::Writer w;
    writeJsonValue(w, value);
    return w.take();
}

// Whatever a body decodes to is written out and decoded again to the same records.
template <class T>
void checkRoundTrip(std::string_view body) {
    T decoded;
    const auto r = json::decode(body, decoded);
    if (!r) {
        fuzzCheck(r.error().code() == base::Errc::kInvalid, "decode errors are kInvalid");
        return;
    }
    const std::string written = toJson(decoded);
    T again;
    fuzzCheck(json::decode(written, again).has_value(), "a written record decodes");
    fuzzCheck(again == decoded, "a written record decodes to itself");
}

// A mutation body is its record's body plus "deviceId": the record part must decode exactly as
// the record alone does, and only a bad "deviceId" may fail one and not the other.
template <class Mutation, class Record, class Get>
void checkMutation(std::string_view body, Get record) {
    Mutation m;
    Record alone;
    const auto rm = json::decode(body, m);
    const auto ra = json::decode(body, alone);
    if (rm) {
        fuzzCheck(ra.has_value(), "a mutation body decodes as its record");
        fuzzCheck(record(m) == alone, "the mutation's record is the record alone");
    } else {
        const bool deviceIdError = rm.error().message().starts_with("deviceId: ");
        fuzzCheck(!ra || deviceIdError, "only deviceId fails a mutation and not its record");
    }
}

}  // namespace
}  // namespace wgk::store

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::store;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkRoundTrip<List>(body);
    checkRoundTrip<Field>(body);
    checkRoundTrip<Item>(body);
    checkRoundTrip<ItemValue>(body);
    checkRoundTrip<std::vector<Field>>(body);
    checkMutation<ListMutation, List>(body, [](const ListMutation& m) { return m.record; });
    checkMutation<FieldMutation, Field>(body, [](const FieldMutation& m) { return m.record; });
    checkMutation<ItemMutation, Item>(body, [](const ItemMutation& m) { return m.record; });
    checkMutation<ValueMutation, ItemValue>(body, [](const ValueMutation& m) { return m.record; });
    return 0;
}
