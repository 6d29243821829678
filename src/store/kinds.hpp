#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/timestamp.hpp"

// The four entity kinds, each described once: its table and, per member, the JSON key, the
// column, the type and the member's part in last-write-wins. The records, their JSON forms,
// the row readers, the statements of the entity store and of the batch writer, and the sync
// decoder all derive from these tables. Adding a column to a kind is one member in its record
// template, one row in its table and one name in its tie().
//
// A record is a template over its text and time types: the store's own records own their
// strings (std::string, json::Timestamp); the sync decoder's are views into the request body
// (std::string_view, raw milliseconds).

namespace wgk::store {

enum class MemberType {
    kText,     // text column, JSON string
    kInteger,  // bigint column, JSON integer
    kTime,     // bigint milliseconds, JSON integer read leniently
    kFlag,     // integer 0/1 column, JSON boolean
};

enum class Role {
    kId,       // the primary key
    kData,     // replaced by a winning write
    kOwner,    // set by the insert, kept by every later write
    kBound,    // set by the insert; a later write that names another one is refused
    kCreated,  // set by the insert, kept by every later write
    kVersion,  // the last-write-wins time
    kDeleted,  // the soft-deletion flag
};

struct MemberInfo {
    std::string_view key;
    std::string_view column;  // quoted where it is an SQL keyword
    MemberType type;
    Role role;
    std::string_view emptyAs = {};  // stored in place of an empty text
    std::string_view nullAs = {};   // SQL literal read in place of a NULL
};

struct ListKind;
struct FieldKind;
struct ItemKind;
struct ValueKind;

template <class Text, class Time>
struct BasicList {
    using Kind = ListKind;
    Text id{};
    Text name{};
    Time createdAt{};
    Time updatedAt{};
    bool isDeleted = false;

    friend bool operator==(const BasicList&, const BasicList&) = default;
};

template <class Text, class Time>
struct BasicField {
    using Kind = FieldKind;
    Text id{};
    Text name{};
    Text fieldType{};
    Text fieldOptions{};
    Text alignment{};
    Text listId{};
    std::int64_t order = 0;
    Time createdAt{};
    Time updatedAt{};
    bool isDeleted = false;

    friend bool operator==(const BasicField&, const BasicField&) = default;
};

template <class Text, class Time>
struct BasicItem {
    using Kind = ItemKind;
    Text id{};
    Text listId{};
    Time createdAt{};
    Time updatedAt{};
    bool isDeleted = false;

    friend bool operator==(const BasicItem&, const BasicItem&) = default;
};

template <class Text, class Time>
struct BasicItemValue {
    using Kind = ValueKind;
    Text id{};
    Text itemId{};
    Text fieldId{};
    Text value{};
    Time updatedAt{};

    friend bool operator==(const BasicItemValue&, const BasicItemValue&) = default;
};

// Members are listed in column order, which is also the key order of the JSON form.

struct ListKind {
    static constexpr std::string_view kName = "list";
    static constexpr std::string_view kTable = "lists";
    static constexpr std::string_view kReadOrder = "updatedat DESC, id";
    static constexpr MemberInfo kMembers[] = {
        {"id", "id", MemberType::kText, Role::kId},
        {"name", "name", MemberType::kText, Role::kData},
        {"createdAt", "createdat", MemberType::kTime, Role::kCreated},
        {"updatedAt", "updatedat", MemberType::kTime, Role::kVersion},
        {"isDeleted", "isdeleted", MemberType::kFlag, Role::kDeleted, {}, "0"},
    };
    template <class R>
    static auto tie(R& r) {
        return std::tie(r.id, r.name, r.createdAt, r.updatedAt, r.isDeleted);
    }
};

struct FieldKind {
    static constexpr std::string_view kName = "field";
    static constexpr std::string_view kTable = "fields";
    static constexpr std::string_view kReadOrder = "\"order\" ASC, id";
    static constexpr MemberInfo kMembers[] = {
        {"id", "id", MemberType::kText, Role::kId},
        {"name", "name", MemberType::kText, Role::kData},
        {"fieldType", "fieldtype", MemberType::kText, Role::kData, "TEXT"},
        {"fieldOptions", "fieldoptions", MemberType::kText, Role::kData, {}, "''"},
        {"alignment", "alignment", MemberType::kText, Role::kData, "start", "'start'"},
        {"listId", "listid", MemberType::kText, Role::kOwner},
        {"order", "\"order\"", MemberType::kInteger, Role::kData},
        {"createdAt", "createdat", MemberType::kTime, Role::kCreated},
        {"updatedAt", "updatedat", MemberType::kTime, Role::kVersion},
        {"isDeleted", "isdeleted", MemberType::kFlag, Role::kDeleted, {}, "0"},
    };
    template <class R>
    static auto tie(R& r) {
        return std::tie(r.id,
                        r.name,
                        r.fieldType,
                        r.fieldOptions,
                        r.alignment,
                        r.listId,
                        r.order,
                        r.createdAt,
                        r.updatedAt,
                        r.isDeleted);
    }
};

struct ItemKind {
    static constexpr std::string_view kName = "item";
    static constexpr std::string_view kTable = "items";
    static constexpr std::string_view kReadOrder = "updatedat DESC, id";
    static constexpr MemberInfo kMembers[] = {
        {"id", "id", MemberType::kText, Role::kId},
        {"listId", "listid", MemberType::kText, Role::kOwner},
        {"createdAt", "createdat", MemberType::kTime, Role::kCreated},
        {"updatedAt", "updatedat", MemberType::kTime, Role::kVersion},
        {"isDeleted", "isdeleted", MemberType::kFlag, Role::kDeleted, {}, "0"},
    };
    template <class R>
    static auto tie(R& r) {
        return std::tie(r.id, r.listId, r.createdAt, r.updatedAt, r.isDeleted);
    }
};

// A value has no deletion flag: it is removed with its item or field.
struct ValueKind {
    static constexpr std::string_view kName = "item value";
    static constexpr std::string_view kTable = "item_values";
    static constexpr std::string_view kReadOrder = "updatedat ASC, id";
    static constexpr MemberInfo kMembers[] = {
        {"id", "id", MemberType::kText, Role::kId},
        // A client must not move another item's or field's value under its own.
        {"itemId", "itemid", MemberType::kText, Role::kBound},
        {"fieldId", "fieldid", MemberType::kText, Role::kBound},
        {"value", "value", MemberType::kText, Role::kData, {}, "''"},
        {"updatedAt", "updatedat", MemberType::kTime, Role::kVersion},
    };
    template <class R>
    static auto tie(R& r) {
        return std::tie(r.id, r.itemId, r.fieldId, r.value, r.updatedAt);
    }
};

template <class R>
using KindOf = typename std::remove_const_t<R>::Kind;

/// Calls f(const MemberInfo&, member) for every member of the record, in table order.
template <class R, class F>
void forEachMember(R& record, F&& f) {
    using K = KindOf<R>;
    constexpr std::size_t n = std::size(K::kMembers);
    auto refs = K::tie(record);
    static_assert(std::tuple_size_v<decltype(refs)> == n, "a member without its table row");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(K::kMembers[I], std::get<I>(refs)), ...);
    }
    (std::make_index_sequence<n>{});
}

inline std::int64_t millis(json::Timestamp t) {
    return t.ms;
}
inline std::int64_t millis(std::int64_t t) {
    return t;
}

/// The text a record's member is stored as: its emptyAs default in place of "".
inline std::string_view storedText(const MemberInfo& m, std::string_view v) {
    return v.empty() && !m.emptyAs.empty() ? m.emptyAs : v;
}

}  // namespace wgk::store
