/*
 * Fills the store's records from JSON bodies and from database rows, both driven by the member
 * table of the record's kind. The templates hold the logic once, and the overloads at the end
 * choose the record type and whether "deviceId" is read beside it. Decoding matches members by
 * key, while scanning goes by position: a query must select its columns in table order.
 */
#include "store/records.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wgk::store {
namespace {

// Reads a row's columns left to right; the first problem is kept and stops the rest.
class ColumnReader {
public:
    // Keeps a reference to the row and a view of the name, so both must outlive the reader.
    ColumnReader(const postgres::Row& row, std::string_view record) : row_(row), record_(record) {}

    void text(std::string& out) {
        if (!take()) return;
        out.assign(row_.text(col_));
    }

    void integer(std::int64_t& out) {
        if (!take()) return;
        auto v = row_.int64(col_);
        if (!v) {
            fail(v.error().message());
            return;
        }
        out = *v;
    }

    void timestamp(json::Timestamp& out) { integer(out.ms); }

    // The column is an integer flag; databases of older releases may hold values other than 1.
    void flag(bool& out) {
        // Starts at 0 because integer leaves it alone when the column fails: the flag then reads
        // false and done() reports the error. A stored 2 reads as true.
        std::int64_t v = 0;
        integer(v);
        out = v != 0;
    }

    // An empty error_ stands for success. A NULL in the third column gives "scan <record>: column
    // 2 is NULL", counted from 0.
    base::Result<void> done() const {
        if (error_.empty()) return {};
        return base::Error(base::Errc::kInvalid, "scan " + std::string(record_) + ": " + error_);
    }

private:
    // Moves to the next column; false when an earlier column failed or this one is NULL.
    bool take() {
        // Moves on before any check, which is why col_ starts at -1: the first call lands on
        // column 0.
        ++col_;
        if (!error_.empty()) return false;
        if (row_.isNull(col_)) {
            fail("column " + std::to_string(col_) + " is NULL");
            return false;
        }
        return true;
    }

    void fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }

    const postgres::Row& row_;
    std::string_view record_;
    int col_ = -1;
    std::string error_;
};

// decodeObject with the record's member table, and "deviceId" beside it for a mutation.
template <class R>
base::Result<void> decodeRecord(json::Reader& r, R& record, std::string* deviceId) {
    using K = KindOf<R>;
    auto refs = K::tie(record);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The array's length is fixed at compile time, so the form with "deviceId", one member
        // longer, needs an array of its own.
        if (deviceId == nullptr) {
            const json::Member members[] = {json::Member(K::kMembers[I].key, std::get<I>(refs))...};
            return json::decodeObject(r, members);
        }
        const json::Member members[] = {json::Member(K::kMembers[I].key, std::get<I>(refs))...,
                                        json::Member("deviceId", *deviceId)};
        return json::decodeObject(r, members);
    }
    (std::make_index_sequence<std::size(K::kMembers)>{});
}

template <class R>
base::Result<void> decodeDataChange(json::Reader& r, DataChange<R>& change) {
    // A vector, because how many members have the role kData is found out while walking the table.
    // The record's other members get no entry, so their keys in the body can't change them.
    std::vector<json::Member> members;
    forEachMember(change.record, [&members](const MemberInfo& m, auto& v) {
        if (m.role == Role::kData) members.emplace_back(m.key, v);
    });
    members.emplace_back("deviceId", change.deviceId);
    return json::decodeObject(r, members);
}

template <class R>
base::Result<R> scanRecord(const postgres::Row& row) {
    R record;
    ColumnReader c(row, KindOf<R>::kName);
    forEachMember(record, [&c](const MemberInfo&, auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        // The member's C++ type picks the reader at compile time. Each branch must consume exactly
        // one column, or every later member would read its neighbour's.
        if constexpr (std::is_same_v<V, bool>) {
            c.flag(v);
        } else if constexpr (std::is_same_v<V, json::Timestamp>) {
            c.timestamp(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
            c.integer(v);
        } else {
            c.text(v);
        }
    });
    // Checked before the record is handed out: after a failed column the remaining members still
    // hold their defaults.
    if (auto ok = c.done(); !ok) return ok.error();
    return record;
}

}  // namespace

// With nullptr no "deviceId" member is bound, so a plain record's body has only the keys of its
// table.
base::Result<void> decodeJson(json::Reader& r, List& l) {
    return decodeRecord(r, l, nullptr);
}
base::Result<void> decodeJson(json::Reader& r, Field& f) {
    return decodeRecord(r, f, nullptr);
}
base::Result<void> decodeJson(json::Reader& r, Item& i) {
    return decodeRecord(r, i, nullptr);
}
base::Result<void> decodeJson(json::Reader& r, ItemValue& v) {
    return decodeRecord(r, v, nullptr);
}
// Record and device id come from one pass over the same object, since the body doesn't nest the
// record.
base::Result<void> decodeJson(json::Reader& r, ListMutation& m) {
    return decodeRecord(r, m.record, &m.deviceId);
}
base::Result<void> decodeJson(json::Reader& r, FieldMutation& m) {
    return decodeRecord(r, m.record, &m.deviceId);
}
base::Result<void> decodeJson(json::Reader& r, ItemMutation& m) {
    return decodeRecord(r, m.record, &m.deviceId);
}
base::Result<void> decodeJson(json::Reader& r, ValueMutation& m) {
    return decodeRecord(r, m.record, &m.deviceId);
}

// Only lists and fields have this form of body.
base::Result<void> decodeJson(json::Reader& r, DataChange<List>& c) {
    return decodeDataChange(r, c);
}
base::Result<void> decodeJson(json::Reader& r, DataChange<Field>& c) {
    return decodeDataChange(r, c);
}

// The four scan functions give the template a plain name per kind, so it can stay private to this
// source.
base::Result<List> scanList(const postgres::Row& row) {
    return scanRecord<List>(row);
}
base::Result<Field> scanField(const postgres::Row& row) {
    return scanRecord<Field>(row);
}
base::Result<Item> scanItem(const postgres::Row& row) {
    return scanRecord<Item>(row);
}
base::Result<ItemValue> scanItemValue(const postgres::Row& row) {
    return scanRecord<ItemValue>(row);
}

}  // namespace wgk::store
