#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/timestamp.hpp"
#include "json/writer.hpp"
#include "postgres/rows.hpp"

namespace wgk::store {

// The four entity records. Members follow the column order of their tables, which is also
// the key order of their JSON form.

struct List {
    std::string id;
    std::string name;
    json::Timestamp createdAt;
    json::Timestamp updatedAt;
    bool isDeleted = false;

    friend bool operator==(const List&, const List&) = default;
};

struct Field {
    std::string id;
    std::string name;
    std::string fieldType;
    std::string fieldOptions;
    std::string alignment;
    std::string listId;
    std::int64_t order = 0;
    json::Timestamp createdAt;
    json::Timestamp updatedAt;
    bool isDeleted = false;

    friend bool operator==(const Field&, const Field&) = default;
};

struct Item {
    std::string id;
    std::string listId;
    json::Timestamp createdAt;
    json::Timestamp updatedAt;
    bool isDeleted = false;

    friend bool operator==(const Item&, const Item&) = default;
};

struct ItemValue {
    std::string id;
    std::string itemId;
    std::string fieldId;
    std::string value;
    json::Timestamp updatedAt;

    friend bool operator==(const ItemValue&, const ItemValue&) = default;
};

/// Bodies that create or upsert one record: the record's own keys with "deviceId" beside them
/// at the same level (the record is not nested). An absent or null "deviceId" leaves it empty.
struct ListMutation {
    List list;
    std::string deviceId;
};

struct FieldMutation {
    Field field;
    std::string deviceId;
};

struct ItemMutation {
    Item item;
    std::string deviceId;
};

struct ValueMutation {
    ItemValue value;
    std::string deviceId;
};

/// Every key is written, whatever its value, in table order.
void writeJSONValue(json::Writer& w, const List& l);
void writeJSONValue(json::Writer& w, const Field& f);
void writeJSONValue(json::Writer& w, const Item& i);
void writeJSONValue(json::Writer& w, const ItemValue& v);

/// An array of records; an empty vector is written as [], never null.
template <class T>
void writeJSONValue(json::Writer& w, const std::vector<T>& records) {
    w.beginArray();
    for (const T& r : records) {
        writeJSONValue(w, r);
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

/// Row readers. Each expects exactly its columns, in table order, with the NULL defaults
/// already applied by the query: a NULL (or a missing column) is an error, never a default.
/// Any non-zero isdeleted reads as true.
///   scanList:      id, name, createdat, updatedat, isdeleted
///   scanField:     id, name, fieldtype, fieldoptions, alignment, listid, order, createdat,
///                  updatedat, isdeleted
///   scanItem:      id, listid, createdat, updatedat, isdeleted
///   scanItemValue: id, itemid, fieldid, value, updatedat
base::Result<List> scanList(const postgres::Row& row);
base::Result<Field> scanField(const postgres::Row& row);
base::Result<Item> scanItem(const postgres::Row& row);
base::Result<ItemValue> scanItemValue(const postgres::Row& row);

}  // namespace wgk::store
