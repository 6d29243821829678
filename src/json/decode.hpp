#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/timestamp.hpp"

// Decoding request bodies into records.
//
// A record type gets a `decodeJson(json::Reader&, T&)` overload in its own namespace (found by
// argument-dependent lookup), usually one call to decodeObject with its member table:
//
//     base::Result<void> decodeJson(json::Reader& r, List& l) {
//         return json::decodeObject(r, {{"id", l.id}, {"name", l.name}, {"createdAt",
//         l.createdAt}});
//     }
//
// Rules: keys match ignoring letter case, an exact match preferred; unknown members are
// skipped; when a key occurs twice the later one wins; null leaves a target as it was (a
// Timestamp reads null as 0); strings, booleans and integers must have exactly that JSON type,
// an integer without fraction or exponent. Every member is applied in document order, which is
// why this reads the body through its own event handler and not the DOM (the DOM folds exact
// duplicate keys into the first one's place).

namespace wgk::json {

namespace detail {
class Document;
}

/// The kind of the value a Reader is positioned on.
enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

/// A forward-only cursor over one parsed document. Each read consumes the value at the cursor.
/// Views it returns stay valid while the body and the document live (during decode()).
class Reader {
public:
    explicit Reader(const detail::Document& doc) : doc_(&doc) {}

    Type type() const;
    bool isNull() const { return type() == Type::kNull; }

    base::Result<std::string_view> readString();
    base::Result<bool> readBool();
    /// A JSON integer without fraction or exponent that fits in 64 bits.
    base::Result<std::int64_t> readInt64();
    /// The number's text exactly as the body spelled it.
    base::Result<std::string_view> readNumberText();

    /// Enters an object; then call nextKey until it returns false.
    base::Result<void> beginObject();
    /// Sets key and moves to its value (which the caller must read or skip), or consumes the
    /// object's end and returns false.
    bool nextKey(std::string_view& key);

    /// Enters an array; then call nextElement until it returns false.
    base::Result<void> beginArray();
    /// True when an element follows (the caller must read or skip it), else consumes the end.
    bool nextElement();

    /// Skips the current value, containers included.
    void skip();

private:
    const detail::Document* doc_;
    std::size_t pos_ = 0;
};

base::Result<void> decodeJson(Reader& r, std::string& out);
base::Result<void> decodeJson(Reader& r, std::int64_t& out);
base::Result<void> decodeJson(Reader& r, bool& out);
base::Result<void> decodeJson(Reader& r, Timestamp& out);

/// An array replaces the vector's content; null leaves it as it was.
template <class T>
base::Result<void> decodeJson(Reader& r, std::vector<T>& out);

/// Present and not null: the value is decoded into a fresh T. Lets a body tell "absent" apart.
template <class T>
base::Result<void> decodeJson(Reader& r, std::optional<T>& out);

template <class T>
concept Decodable = requires(Reader& r, T& t) {
    { decodeJson(r, t) } -> std::same_as<base::Result<void>>;
};

/// One key of a record and where its value goes. Holds a pointer to the target, so it lives
/// only for the decodeObject call it is written in.
class Member {
public:
    template <Decodable T>
    Member(std::string_view key, T& target)
        : key_(key), target_(&target), decode_(&decodeInto<T>) {}

    /// A member read by fn(Reader&), which must consume the value (read it or skip it).
    template <class F>
    static Member call(std::string_view key, F&& fn) {
        using Fn = std::remove_reference_t<F>;
        return Member(key, const_cast<void*>(static_cast<const void*>(&fn)), &callInto<Fn>);
    }

    std::string_view key() const { return key_; }
    base::Result<void> decode(Reader& r) const { return decode_(r, target_); }

private:
    using DecodeFn = base::Result<void> (*)(Reader&, void*);

    Member(std::string_view key, void* target, DecodeFn fn)
        : key_(key), target_(target), decode_(fn) {}

    template <class T>
    static base::Result<void> decodeInto(Reader& r, void* target) {
        return decodeJson(r, *static_cast<T*>(target));
    }
    template <class F>
    static base::Result<void> callInto(Reader& r, void* fn) {
        return (*static_cast<F*>(fn))(r);
    }

    std::string_view key_;
    void* target_;
    DecodeFn decode_;
};

/// Decodes the object at the cursor into the members' targets (rules at the top of this file).
/// Null leaves every target as it was; any other non-object value is an error.
base::Result<void> decodeObject(Reader& r, std::span<const Member> members);
inline base::Result<void> decodeObject(Reader& r, std::initializer_list<Member> members) {
    return decodeObject(r, std::span<const Member>(members.begin(), members.size()));
}

namespace detail {
base::Result<void> decodeBody(std::string_view body,
                              base::Result<void> (*fn)(Reader&, void*),
                              void* target);
base::Error elementError(std::size_t index, base::Error cause);
}  // namespace detail

/// Parses the first JSON value of body (whatever follows it is never looked at) and decodes it
/// into target. An empty or white-space-only body is an error. Errors have Errc::kInvalid.
template <Decodable T>
base::Result<void> decode(std::string_view body, T& target) {
    return detail::decodeBody(
        body, [](Reader& r, void* t) { return decodeJson(r, *static_cast<T*>(t)); }, &target);
}

template <class T>
base::Result<void> decodeJson(Reader& r, std::vector<T>& out) {
    if (r.isNull()) {
        r.skip();
        return {};
    }
    if (auto begun = r.beginArray(); !begun) return begun.error();
    out.clear();
    while (r.nextElement()) {
        if (auto res = decodeJson(r, out.emplace_back()); !res) {
            return detail::elementError(out.size() - 1, res.error());
        }
    }
    return {};
}

template <class T>
base::Result<void> decodeJson(Reader& r, std::optional<T>& out) {
    if (r.isNull()) {
        r.skip();
        return {};
    }
    T value{};
    if (auto res = decodeJson(r, value); !res) return res;
    out = std::move(value);
    return {};
}

}  // namespace wgk::json
