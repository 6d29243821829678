/*
 * Fuzz target that decodes the same bytes three ways and checks that the results agree: whole
 * through decodeSyncRequest, in small pieces through SyncDecoder, and through the general
 * json::decode into owning records. If sync accepts the input, both of its results are compared
 * with the reference member by member. If it refuses, the pieces must fail as well, and the
 * reference must also refuse unless the cause was U+0000.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_check.hpp"
#include "json/decode.hpp"
#include "store/records.hpp"
#include "sync/request.hpp"

namespace wgk::sync {
namespace {

using base::testing::fuzzCheck;

// The sync body read by the project's record decoder: the reference the streaming decoder
// must agree with.
struct Reference {
    // Unlike SyncRequest, times are json::Timestamp objects here, so comparisons go through .ms,
    // and strings are owned.
    json::Timestamp lastSyncTimestamp;
    std::vector<store::List> lists;
    std::vector<store::Field> fields;
    std::vector<store::Item> items;
    std::vector<store::ItemValue> itemValues;
    std::string deviceId;
};

// Binds the same six names as kRootKeys in the decoder. A key known to only one side would make
// the two disagree on inputs that use it.
base::Result<void> decodeJson(json::Reader& r, Reference& ref) {
    return json::decodeObject(r,
                              {{"lastSyncTimestamp", ref.lastSyncTimestamp},
                               {"lists", ref.lists},
                               {"fields", ref.fields},
                               {"items", ref.items},
                               {"itemValues", ref.itemValues},
                               {"deviceId", ref.deviceId}});
}

// Every view must lie in the request's own arena.
class Views {
public:
    explicit Views(const SyncRequest& req) : req_(req) {}

    bool same(std::string_view got, const std::string& want) const {
        // An empty string is exempt because TextArena::store returns a view without a block for
        // it, and a member never set has none either.
        fuzzCheck(got.empty() || req_.arena.holds(got), "a decoded string lies in the arena");
        fuzzCheck(got.find('\0') == std::string_view::npos, "no decoded string holds U+0000");
        return got == want;
    }

private:
    const SyncRequest& req_;
};

// Covers each member by hand, so a member added to a record kind is checked only once it is added
// here too.
void compare(const SyncRequest& got, const Reference& want) {
    const Views v(got);
    fuzzCheck(got.lastSyncTimestamp == want.lastSyncTimestamp.ms, "lastSyncTimestamp");
    fuzzCheck(v.same(got.deviceId, want.deviceId), "deviceId");
    // Counts are compared before the elements, since the loop indexes want by the size of got; the
    // other three arrays follow the same order.
    fuzzCheck(got.lists.size() == want.lists.size(), "list count");
    for (std::size_t i = 0; i < got.lists.size(); ++i) {
        const SyncList& g = got.lists[i];
        const store::List& w = want.lists[i];
        fuzzCheck(v.same(g.id, w.id) && v.same(g.name, w.name) && g.createdAt == w.createdAt.ms &&
                      g.updatedAt == w.updatedAt.ms && g.isDeleted == w.isDeleted,
                  "lists agree");
    }
    fuzzCheck(got.fields.size() == want.fields.size(), "field count");
    for (std::size_t i = 0; i < got.fields.size(); ++i) {
        const SyncField& g = got.fields[i];
        const store::Field& w = want.fields[i];
        fuzzCheck(v.same(g.id, w.id) && v.same(g.name, w.name) &&
                      v.same(g.fieldType, w.fieldType) && v.same(g.fieldOptions, w.fieldOptions) &&
                      v.same(g.alignment, w.alignment) && v.same(g.listId, w.listId) &&
                      g.order == w.order && g.createdAt == w.createdAt.ms &&
                      g.updatedAt == w.updatedAt.ms && g.isDeleted == w.isDeleted,
                  "fields agree");
    }
    fuzzCheck(got.items.size() == want.items.size(), "item count");
    for (std::size_t i = 0; i < got.items.size(); ++i) {
        const SyncItem& g = got.items[i];
        const store::Item& w = want.items[i];
        fuzzCheck(v.same(g.id, w.id) && v.same(g.listId, w.listId) &&
                      g.createdAt == w.createdAt.ms && g.updatedAt == w.updatedAt.ms &&
                      g.isDeleted == w.isDeleted,
                  "items agree");
    }
    fuzzCheck(got.itemValues.size() == want.itemValues.size(), "value count");
    for (std::size_t i = 0; i < got.itemValues.size(); ++i) {
        const SyncValue& g = got.itemValues[i];
        const store::ItemValue& w = want.itemValues[i];
        fuzzCheck(v.same(g.id, w.id) && v.same(g.itemId, w.itemId) &&
                      v.same(g.fieldId, w.fieldId) && v.same(g.value, w.value) &&
                      g.updatedAt == w.updatedAt.ms,
                  "values agree");
    }
}

}  // namespace
}  // namespace wgk::sync

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::sync;
    using wgk::base::testing::fuzzCheck;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    SyncRequest got;
    const auto r = decodeSyncRequest(body, got);
    Reference want;
    const auto w = wgk::json::decode(body, want);

    // The same body as the network delivers it: in pieces, split anywhere.
    SyncRequest pieced;
    // An expected size of 0 reserves nothing, so here the arrays grow by reallocation, while the
    // whole-body run reserves from body.size().
    SyncDecoder decoder(pieced, 0);
    // Gives pieces of 1 to 23 bytes, fixed by the input's size so that a failure can be replayed:
    // 50 bytes give 1 + 4 = 5, hence ten pieces, and 23 bytes are fed one at a time. substr
    // shortens the last piece, and an empty input goes straight to finish.
    const std::size_t piece = 1 + size % 23;
    for (std::size_t at = 0; at < size; at += piece) decoder.feed(body.substr(at, piece));
    const auto p = decoder.finish();
    // Must hold before the messages are compared, because the next condition reads r's error
    // whenever p has failed.
    fuzzCheck(p.has_value() == r.has_value(), "pieces decode as the whole body does");
    // The JSON parser may name a fault differently when its text is split.
    if (!p && !(p.error().message().starts_with("invalid JSON: ") &&
                r.error().message().starts_with("invalid JSON: "))) {
        fuzzCheck(p.error().message() == r.error().message(), "pieces fail as the whole");
    }

    if (r) {
        // Checked first, as want is meaningful only if the reference decoder succeeded.
        fuzzCheck(w.has_value(), "the reference decodes what sync decodes");
        compare(got, want);
        compare(pieced, want);
        return 0;
    }
    fuzzCheck(r.error().code() == wgk::base::Errc::kInvalid, "sync errors are kInvalid");
    // Only sync refuses U+0000, which the database cannot store.
    const bool nul = r.error().message().find("U+0000") != std::string::npos;
    // Agreement is required in one direction only: if the reference accepted the body, the refusal
    // has to be the U+0000 one, which is told apart by its message because the error code is the
    // same for all.
    fuzzCheck(!w || nul, "sync refuses only what the reference refuses, or U+0000");
    return 0;
}
