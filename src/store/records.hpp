#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/timestamp.hpp"
#include "json/writer.hpp"
#include "postgres/rows.hpp"
#include "store/kinds.hpp"

namespace wgk::store {

// The four entity records as the store reads and writes them (kinds.hpp describes them).
using List = BasicList<std::string, json::Timestamp>;
using Field = BasicField<std::string, json::Timestamp>;
using Item = BasicItem<std::string, json::Timestamp>;
using ItemValue = BasicItemValue<std::string, json::Timestamp>;

/// Bodies that create or upsert one record: the record's own keys with "deviceId" beside them
/// at the same level (the record is not nested). An absent or null "deviceId" leaves it empty.
template <class R>
struct Mutation {
    R record;
    std::string deviceId;
};
using ListMutation = Mutation<List>;
using FieldMutation = Mutation<Field>;
using ItemMutation = Mutation<Item>;
using ValueMutation = Mutation<ItemValue>;

/// A body that replaces the data members of a record (name, type and the like, not its id,
/// owner or times), with "deviceId" beside them; every other key is skipped.
template <class R>
struct DataChange {
    R record;
    std::string deviceId;
};
base::Result<void> decodeJson(json::Reader& r, DataChange<List>& c);
base::Result<void> decodeJson(json::Reader& r, DataChange<Field>& c);

/// Every key is written, whatever its value, in table order, without the braces around them
/// (for a reply that adds members of its own).
template <class R>
requires requires {
    typename R::Kind;
}
void writeJsonMembers(json::Writer& w, const R& record) {
    forEachMember(record, [&w](const MemberInfo& m, const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        w.plainKey(m.key);
        if constexpr (std::is_same_v<V, bool>) {
            w.boolean(v);
        } else if constexpr (std::is_same_v<V, std::int64_t> ||
                             std::is_same_v<V, json::Timestamp>) {
            w.integer(millis(v));
        } else {
            w.string(v);
        }
    });
}

/// The record as a JSON object: writeJsonMembers in braces.
template <class R>
requires requires {
    typename R::Kind;
}
void writeJsonValue(json::Writer& w, const R& record) {
    w.beginObject();
    writeJsonMembers(w, record);
    w.endObject();
}

namespace detail {

// A kind's JSON form around its cell values: piece c goes before member c (the comma, the key
// and the quotes around a text), the last one closes the object.
template <class K>
const std::array<std::string, std::size(K::kMembers) + 1>& rowPieces() {
    static const auto pieces = [] {
        constexpr std::size_t n = std::size(K::kMembers);
        const auto quoted = [](std::size_t c) { return K::kMembers[c].type == MemberType::kText; };
        std::array<std::string, n + 1> p;
        for (std::size_t c = 0; c < n; ++c) {
            p[c] = c == 0 ? "{" : quoted(c - 1) ? "\"," : ",";
            p[c] += '"';
            p[c] += K::kMembers[c].key;
            p[c] += "\":";
            if (quoted(c)) p[c] += '"';
        }
        p[n] = quoted(n - 1) ? "\"}" : "}";
        return p;
    }();
    return pieces;
}

}  // namespace detail

/// One row of a kind's columns, as PostgreSQL's text, written as the record's JSON form.
template <class K>
void writeRowJson(json::Writer& w, const postgres::Rows& rows, int r) {
    const auto& pieces = detail::rowPieces<K>();
    // As a value, so that a comma goes first where one is due.
    w.raw(pieces[0]);
    std::string& out = w.str();
    for (std::size_t c = 0; c < std::size(K::kMembers); ++c) {
        if (c != 0) out += pieces[c];
        const std::string_view v = rows.text(r, static_cast<int>(c));
        switch (K::kMembers[c].type) {
            case MemberType::kText:
                json::appendEscapedText(out, v);
                break;
            case MemberType::kInteger:
            case MemberType::kTime:
                // PostgreSQL's decimal text is already JSON.
                out += v;
                break;
            case MemberType::kFlag:
                out += v != "0" ? "true" : "false";
                break;
        }
    }
    out += pieces.back();
}

/// An array of records; an empty vector is written as [], never null.
template <class T>
void writeJsonValue(json::Writer& w, const std::vector<T>& records) {
    w.beginArray();
    for (const T& r : records) {
        writeJsonValue(w, r);
    }
    w.endArray();
}

/// Decoding by the rules of the json module (case-insensitive keys, later duplicate wins, null
/// keeps the member as it was, strict types except for the lenient timestamps).
base::Result<void> decodeJson(json::Reader& r, List& l);
base::Result<void> decodeJson(json::Reader& r, Field& f);
base::Result<void> decodeJson(json::Reader& r, Item& i);
base::Result<void> decodeJson(json::Reader& r, ItemValue& v);
base::Result<void> decodeJson(json::Reader& r, ListMutation& m);
base::Result<void> decodeJson(json::Reader& r, FieldMutation& m);
base::Result<void> decodeJson(json::Reader& r, ItemMutation& m);
base::Result<void> decodeJson(json::Reader& r, ValueMutation& m);

/// Row readers. Each expects exactly its kind's columns, in table order, with the NULL
/// defaults already applied by the query: a NULL (or a missing column) is an error, never a
/// default. Any non-zero flag reads as true.
base::Result<List> scanList(const postgres::Row& row);
base::Result<Field> scanField(const postgres::Row& row);
base::Result<Item> scanItem(const postgres::Row& row);
base::Result<ItemValue> scanItemValue(const postgres::Row& row);

}  // namespace wgk::store
