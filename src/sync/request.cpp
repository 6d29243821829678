/*
 * Decodes a sync body into a SyncRequest while the body is still arriving. SyncDecoder passes each
 * piece to a Boost.JSON push parser, whose events reach SyncRequestHandler; the handler tracks its
 * place in the nesting and the member named by the last key, then converts each value straight
 * into the request. Strings are copied into the request's TextArena before a record refers to
 * them, because the piece and the joining buffer do not last. The first failure stops the parser,
 * and finish() must follow the last piece to learn the outcome.
 */
#include "sync/request.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include <boost/json/basic_parser_impl.hpp>

#include "base/asio.hpp"
#include "json/keys.hpp"
#include "json/timestamp.hpp"
#include "json/utf8.hpp"

namespace wgk::sync {

namespace {

using base::Errc;
using base::Error;

// The sync body is the one body large enough (50 MiB) for a token tape or a DOM to cost more
// than the body itself, so it is decoded by its own event handler straight into the records.
// The rules are those of json::decodeObject; decode_test-style cases in sync_test pin them.

constexpr std::size_t kMaxDepth = 1000;
// A record with real ids and times takes well over this many bytes of JSON.
constexpr std::size_t kPlausibleRecordBytes = 64;
constexpr const char* kNulRefused = "string holds U+0000, which cannot be stored";

using Kind = json::Type;
using json::equalFold;
using json::typeError;

// The exact pass covers the whole table before the case-blind one starts, so an exact match wins
// even if a looser one stands earlier. With kRootKeys, "Items" fails the first pass and gets 3
// from the second; an unknown key gets -1.
int findKey(std::span<const std::string_view> keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (equalFold(key, keys[i])) return static_cast<int>(i);
    }
    return -1;
}

// The index returned belongs to this record kind's table only. It is the number setMember() counts
// to and recordKeyName() looks up.
int findMember(std::span<const store::MemberInfo> members, std::string_view key) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (equalFold(key, members[i].key)) return static_cast<int>(i);
    }
    return -1;
}

constexpr std::string_view kRootKeys[] = {
    "lastSyncTimestamp", "lists", "fields", "items", "itemValues", "deviceId"};
// The values are positions in kRootKeys: findKey() returns such a position and where() turns it
// back into a name. Reordering one list without the other would send values to the wrong member.
enum RootKey { kLastSync, kLists, kFields, kItems, kValues, kDeviceId };

// One scalar as the parser reported it; text is the string content or the number's spelling.
struct Scalar {
    Kind kind;
    // A string's text is already in the arena. A number's text points into the parser's input or a
    // local buffer, so it is valid only during the call. Empty for the other kinds.
    std::string_view text;
    bool boolean = false;
};

base::Result<void> readString(const Scalar& v, std::string_view& out) {
    if (v.kind == Kind::kNull) return {};
    if (v.kind != Kind::kString) return typeError("string", v.kind);
    // Keeps the view without copying, which holds because only strings get this far and text() has
    // already stored them in the arena.
    out = v.text;
    return {};
}

base::Result<void> readBool(const Scalar& v, bool& out) {
    if (v.kind == Kind::kNull) return {};
    if (v.kind != Kind::kBool) return typeError("boolean", v.kind);
    out = v.boolean;
    return {};
}

base::Result<void> readInt(const Scalar& v, std::int64_t& out) {
    if (v.kind == Kind::kNull) return {};
    if (v.kind != Kind::kNumber) return typeError("number", v.kind);
    // Parsed into a local, so a refused number leaves the member untouched.
    std::int64_t n = 0;
    const char* end = v.text.data() + v.text.size();
    const auto res = std::from_chars(v.text.data(), end, n);
    if (res.ec == std::errc::result_out_of_range) {
        return Error(Errc::kInvalid,
                     "number " + std::string(v.text) + " does not fit a 64-bit integer");
    }
    // from_chars stops at the first character it cannot use: "1e3" yields 1 with res.ptr at the
    // "e", and "1.0" stops at the dot. Both are refused although their values are whole.
    if (res.ec != std::errc{} || res.ptr != end) {
        return Error(Errc::kInvalid, "want an integer, got " + std::string(v.text));
    }
    out = n;
    return {};
}

// A missing or null time reads as 0, unlike the other members.
base::Result<void> readTime(const Scalar& v, std::int64_t& out) {
    // Starts as a successful 0, which the null case leaves alone, so a null after an earlier value
    // of the same key resets the time to 0.
    base::Result<std::int64_t> ms = 0;
    switch (v.kind) {
        case Kind::kNull:
            break;
        case Kind::kString:
            ms = json::parseTimestamp(v.text);
            break;
        case Kind::kNumber:
            ms = json::readTimestamp(v.text);
            break;
        case Kind::kBool:
            // Booleans are passed on in their JSON spelling, as numbers are, so readTimestamp()
            // decides what becomes of them.
            ms = json::readTimestamp(v.boolean ? "true" : "false");
            break;
        case Kind::kArray:
        case Kind::kObject:
            ms = base::wrap("invalid timestamp", typeError("number or string", v.kind));
            break;
    }
    if (!ms) return ms.error();
    out = *ms;
    return {};
}

// Sets the record's member number `key` of its kind's table.
template <class R>
base::Result<void> setMember(R& record, int key, const Scalar& v) {
    // Finds the member by counting visits, which relies on forEachMember() going through the
    // members in the order of the table that findMember() searched. The key must not be negative;
    // r stays a success if no visit matches it.
    base::Result<void> r;
    int i = 0;
    store::forEachMember(record, [&](const store::MemberInfo& m, auto& member) {
        if (i++ != key) return;
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<M, bool>) {
            r = readBool(v, member);
        } else if constexpr (std::is_same_v<M, std::int64_t>) {
            // Times and plain integers share one C++ type, so the table's type tells them apart.
            // Null sets a time to 0 but leaves an integer as it was, and of the two only a time
            // takes a string.
            r = m.type == store::MemberType::kTime ? readTime(v, member) : readInt(v, member);
        } else {
            r = readString(v, member);
        }
    });
    return r;
}

// Gives the same wording the read functions pass to typeError(), for the case where a container
// stands in place of a member's value.
const char* typeName(store::MemberType t) {
    switch (t) {
        case store::MemberType::kTime:
            return "number or string";
        case store::MemberType::kFlag:
            return "boolean";
        case store::MemberType::kInteger:
            return "number";
        case store::MemberType::kText:
            break;
    }
    return "string";
}

}  // namespace

// Event handler of boost::json::basic_parser. Where the cursor is: level 0 before the body's
// value, 1 inside the root object, 2 inside a record array, 3 inside a record. Values that no
// record member takes are skipped whole (skip_ counts the containers entered meanwhile).
class SyncRequestHandler {
public:
    // The parser takes its limits from these constants. Containers have no practical limit here; a
    // string or key may have at most 2^32 - 1 bytes.
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();

    SyncRequestHandler(std::size_t expectedBytes, SyncRequest& out)
        : expectedBytes_(expectedBytes), out_(out) {}

    // Set by fail(), and read by finish() in preference to the parser's own error code.
    std::optional<Error> error;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) { return container(Kind::kObject, ec); }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        // Leaves a record (3 to 2) or the root object (1 to 0). The end of a skipped container
        // returned above without touching the level.
        --level_;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) { return container(Kind::kArray, ec); }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        // Only a record array gets here, as other arrays are skipped or refused, so the cursor is
        // back in the root object.
        level_ = 1;
        return true;
    }

    // The parser may deliver a key, string or number in parts, for instance when a piece of the
    // body ends inside it. The parts gather in partial_ until the closing event brings the last
    // one; those of skipped values are dropped, so they take no memory.
    bool on_key_part(bjson::string_view s, std::size_t, boost::system::error_code&) {
        if (skip_ == 0) partial_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bjson::string_view s, std::size_t, boost::system::error_code& ec) {
        if (skip_ > 0) return true;
        // Until it is read the key names no member, so an error in it names none either.
        member_ = -1;
        // Only looked up, never kept: no copy unless it came in parts.
        std::string_view key(s.data(), s.size());
        // A key split as "it" and "ems" is joined here to "items". The view then points into
        // partial_, which must not be cleared before the lookup is done.
        if (!partial_.empty()) {
            partial_.append(key);
            key = partial_;
        }
        if (key.find('\0') != std::string_view::npos) {
            partial_.clear();
            return fail(where(Error(Errc::kInvalid, kNulRefused)), ec);
        }
        switch (level_) {
            case 1:
                member_ = findKey(kRootKeys, key);
                break;
            case 3:
                member_ = recordKey(key);
                break;
            default:
                break;
        }
        partial_.clear();
        return true;
    }
    bool on_string_part(bjson::string_view s, std::size_t, boost::system::error_code&) {
        if (skip_ == 0) partial_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bjson::string_view s, std::size_t, boost::system::error_code& ec) {
        if (skip_ > 0) return true;
        // Also runs for a string directly under an unknown key, so U+0000 is refused there too;
        // strings inside a skipped container are not examined.
        auto str = text(s, ec);
        if (!str) return false;
        return scalar(Scalar{Kind::kString, *str}, ec);
    }
    bool on_number_part(bjson::string_view s, boost::system::error_code&) {
        if (skip_ == 0) partial_.append(s.data(), s.size());
        return true;
    }
    // The converted value is ignored in all three number events. The spelling is what counts, so
    // readInt() can judge range and form itself and quote the number as sent.
    bool on_int64(std::int64_t, bjson::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_uint64(std::uint64_t, bjson::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_double(double, bjson::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
        if (skip_ > 0) return true;
        return scalar(Scalar{Kind::kBool, {}, b}, ec);
    }
    bool on_null(boost::system::error_code& ec) {
        if (skip_ > 0) return true;
        return scalar(Scalar{Kind::kNull, {}}, ec);
    }
    bool on_comment_part(bjson::string_view, boost::system::error_code&) { return true; }
    bool on_comment(bjson::string_view, boost::system::error_code&) { return true; }

private:
    // A handler that returns false must also set ec. The code chosen is only a marker that stops
    // the parser and later feed() calls; the message itself travels in error.
    bool fail(Error e, boost::system::error_code& ec) {
        error = std::move(e);
        ec = bjson::error::exception;
        return false;
    }

    // Wraps a member's error the way decodeObject and the vector decoder do.
    Error where(Error e) const {
        // Wraps from the inside out: member, then element index, then array name. The member's
        // name comes from the table, so the error shows that spelling even if the body used other
        // letter case.
        if (level_ == 3 && member_ >= 0) e = base::wrap(recordKeyName(), std::move(e));
        if (level_ >= 2) {
            // Appended, not "[" + ...: GCC 12 warns falsely (-Wrestrict) on that form.
            std::string index = "[";
            index.append(std::to_string(elementIndex())).push_back(']');
            e = base::wrap(index, std::move(e));
        }
        if (level_ >= 2) return base::wrap(kRootKeys[array_], std::move(e));
        if (level_ == 1 && member_ >= 0) return base::wrap(kRootKeys[member_], std::move(e));
        return e;
    }

    // Calls f with the record array being read.
    template <class F>
    decltype(auto) withArray(F&& f) const {
        // array_ is only ever one of the four array keys, so the default stands for kValues. The
        // request is held by reference, which is why this const method can still hand out arrays
        // to modify.
        switch (array_) {
            case kLists:
                return f(out_.lists);
            case kFields:
                return f(out_.fields);
            case kItems:
                return f(out_.items);
            default:
                return f(out_.itemValues);
        }
    }

    std::span<const store::MemberInfo> recordMembers() const {
        return withArray([](auto& records) -> std::span<const store::MemberInfo> {
            return store::KindOf<
                typename std::remove_reference_t<decltype(records)>::value_type>::kMembers;
        });
    }

    std::size_t elementIndex() const {
        // At level 3 the open record is already in the array; at level 2 the offending element was
        // never added. With two records complete, an error in the third gives [2] both ways: 3 - 1
        // inside it, or the size 2 before it.
        return withArray([&](auto& records) { return records.size() - (level_ == 3 ? 1 : 0); });
    }

    int recordKey(std::string_view key) const { return findMember(recordMembers(), key); }

    std::string_view recordKeyName() const { return recordMembers()[member_].key; }

    // The final text of a string, in the arena, with invalid UTF-8 replaced.
    std::optional<std::string_view> text(bjson::string_view last, boost::system::error_code& ec) {
        std::string_view s(last.data(), last.size());
        if (!partial_.empty()) {
            partial_.append(s);
            s = partial_;
        }
        std::string sanitized;
        // Checked on the joined text rather than on each part, since a multi-byte character may be
        // split between two parts.
        if (!json::isValidUtf8(s)) {
            sanitized = json::sanitizeUtf8(s);
            s = sanitized;
        }
        // JSON forbids a raw NUL in a string; this is "\u0000".
        if (s.find('\0') != std::string_view::npos) {
            partial_.clear();
            fail(where(Error(Errc::kInvalid, kNulRefused)), ec);
            return std::nullopt;
        }
        // Must come before partial_ is cleared, as s may still point into it or into sanitized.
        const std::string_view stored = out_.arena.store(s);
        partial_.clear();
        return stored;
    }

    bool number(bjson::string_view last, boost::system::error_code& ec) {
        if (skip_ > 0) {
            partial_.clear();
            return true;
        }
        std::string_view t(last.data(), last.size());
        std::string joined;
        if (!partial_.empty()) {
            partial_.append(t);
            // The text moves to a local that outlives the scalar() call, leaving partial_ free for
            // the next value. The clear() afterwards is needed because a moved-from string has no
            // specified content.
            joined = std::move(partial_);
            partial_.clear();
            t = joined;
        }
        return scalar(Scalar{Kind::kNumber, t}, ec);
    }

    bool container(Kind kind, boost::system::error_code& ec) {
        // Inside a skipped value only the depth matters. For an unknown key with [{"a":1}], the
        // array sets skip_ to 1, the object raises it to 2, and the two ends bring it back to 0.
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        switch (level_) {
            case 0:
                if (kind != Kind::kObject) return fail(typeError("object", kind), ec);
                level_ = 1;
                return true;
            case 1:
                if (member_ < 0) {
                    skip_ = 1;
                    return true;
                }
                // These two members take no container, so the read function is called just to
                // produce its type error; the level need not change.
                if (member_ == kLastSync || member_ == kDeviceId) {
                    Scalar v{kind, {}};
                    return scalar(v, ec);
                }
                if (kind != Kind::kArray) return fail(where(typeError("array", kind)), ec);
                // array_ must be set before clearArray(), which picks its vector by it. Clearing
                // makes a repeated key replace the earlier array instead of adding to it.
                array_ = member_;
                clearArray();
                level_ = 2;
                return true;
            case 2:
                if (kind != Kind::kObject) return fail(where(typeError("object", kind)), ec);
                // The record is added when its brace opens, so its members can be written in place
                // through records.back(). member_ is reset because it still holds a root key or a
                // member of the previous record.
                addRecord();
                member_ = -1;
                level_ = 3;
                return true;
            default:
                if (member_ < 0) {
                    skip_ = 1;
                    return true;
                }
                return fail(where(typeError(memberType(), kind)), ec);
        }
    }

    const char* memberType() const { return typeName(recordMembers()[member_].type); }

    bool scalar(const Scalar& v, boost::system::error_code& ec) {
        switch (level_) {
            case 0:
                // A null body leaves the request empty, as null leaves any record.
                if (v.kind == Kind::kNull) return true;
                return fail(typeError("object", v.kind), ec);
            case 1: {
                base::Result<void> r;
                switch (member_) {
                    case kLastSync:
                        r = readTime(v, out_.lastSyncTimestamp);
                        break;
                    case kDeviceId:
                        r = readString(v, out_.deviceId);
                        break;
                    case kLists:
                    case kFields:
                    case kItems:
                    case kValues:
                        // null keeps the array; anything else is not one.
                        if (v.kind != Kind::kNull) r = typeError("array", v.kind);
                        break;
                    default:
                        break;
                }
                if (!r) return fail(where(r.error()), ec);
                return true;
            }
            case 2:
                if (v.kind != Kind::kNull) return fail(where(typeError("object", v.kind)), ec);
                // The level stays at 2, because a null has no end event that would lower it again.
                addRecord();
                return true;
            default: {
                if (member_ < 0) return true;
                auto r =
                    withArray([&](auto& records) { return setMember(records.back(), member_, v); });
                if (!r) return fail(where(r.error()), ec);
                return true;
            }
        }
    }

    // Reserving for as many records as the body could plausibly hold costs address space
    // only: pages are touched as records are added, and the array never copies itself while
    // it grows (which would hold it twice).
    void clearArray() {
        // A body of 50 MiB gives room for 819,200 records; an unknown length of 0 reserves
        // nothing. This is no limit, as the vector still grows past it if the records are smaller.
        const std::size_t room = expectedBytes_ / kPlausibleRecordBytes;
        withArray([room](auto& records) {
            records.clear();
            records.reserve(room);
        });
    }

    void addRecord() {
        withArray([](auto& records) { records.emplace_back(); });
    }

    std::size_t expectedBytes_;
    SyncRequest& out_;
    int level_ = 0;
    int skip_ = 0;
    // Index into kRootKeys at level 1 or into the record's member table at level 3, and -1 for an
    // unknown key. It has no meaning at level 2.
    int member_ = -1;
    // Read only from level 2 on, after container() has set it, so the initial value is a mere
    // placeholder.
    int array_ = kLists;
    std::string partial_;
};

std::string_view TextArena::store(std::string_view s) {
    // An empty string takes no space and yields a view with a null data pointer.
    if (s.empty()) return {};
    // used_ never exceeds the last block's size, so the subtraction cannot wrap. When a string
    // does not fit, the rest of the block is left unused, since a string must lie in one piece.
    if (blocks_.empty() || sizes_.back() - used_ < s.size()) {
        // Small first, as most syncs are; a string too large for a block gets one of its own.
        const std::size_t next =
            blocks_.empty() ? kFirstBlockBytes : std::min(kBlockBytes, sizes_.back() * 2);
        // Blocks normally double from 4 KiB up to 256 KiB. A 1 MiB string gets a block of exactly
        // its size, which it fills, and the block after that is 256 KiB again.
        const std::size_t size = std::max(next, s.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        sizes_.push_back(size);
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
}

// Scans every block, so the cost grows with their number. The whole of v must lie within a single
// block.
bool TextArena::holds(std::string_view v) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const char* b = blocks_[i].get();
        if (v.data() >= b && v.data() + v.size() <= b + sizes_[i]) return true;
    }
    return false;
}

struct SyncDecoder::Impl {
    // basic_parser builds the handler itself from the arguments after the options, so out must
    // outlive the decoder.
    Impl(SyncRequest& out, std::size_t expectedBytes) : parser(options(), expectedBytes, out) {}

    static bjson::parse_options options() {
        bjson::parse_options opt;
        opt.max_depth = kMaxDepth;
        // Invalid UTF-8 is replaced, not refused, by the handler.
        opt.allow_invalid_utf8 = true;
        return opt;
    }

    bjson::basic_parser<SyncRequestHandler> parser;
    boost::system::error_code ec;
    bool content = false;  // anything but white space seen
};

SyncDecoder::SyncDecoder(SyncRequest& out, std::size_t expectedBytes)
    : impl_(std::make_unique<Impl>(out, expectedBytes)) {}

SyncDecoder::~SyncDecoder() = default;

void SyncDecoder::feed(std::string_view piece) {
    auto& p = impl_->parser;
    if (impl_->ec || p.done() || piece.empty()) return;
    // Serves only to tell an empty body from a truncated one in finish(), and stays set once a
    // piece has shown other characters.
    if (!impl_->content) impl_->content = piece.find_first_not_of(" \t\r\n") != piece.npos;
    // With more set to true, a piece may end in the middle of a token and the parser resumes there
    // next time. The returned count of consumed characters is dropped, since anything after the
    // first value is ignored.
    p.write_some(true, piece.data(), piece.size(), impl_->ec);
}

base::Result<void> SyncDecoder::finish() {
    auto& p = impl_->parser;
    // more=false: the input ends here, so a number at the very end is complete.
    if (!impl_->ec && !p.done()) p.write_some(false, nullptr, 0, impl_->ec);
    // Comes before the check of ec, which is set as well after a handler error but would give only
    // a generic message.
    if (p.handler().error) return *p.handler().error;
    if (impl_->ec) {
        // Both an empty and a truncated body end as incomplete. A body of white space gets the
        // clearer message; one that is just "{" gets the parser's own.
        if (impl_->ec == bjson::error::incomplete && !impl_->content) {
            return Error(Errc::kInvalid, "invalid JSON: empty body");
        }
        return Error(Errc::kInvalid, "invalid JSON: " + impl_->ec.message());
    }
    return {};
}

// The body may be released after the call, since the records refer to the arena and not to it. On
// an error, out keeps whatever was decoded before that point.
base::Result<void> decodeSyncRequest(std::string_view body, SyncRequest& out) {
    SyncDecoder decoder(out, body.size());
    decoder.feed(body);
    return decoder.finish();
}

}  // namespace wgk::sync
