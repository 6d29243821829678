#include "store/records.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace wgk::store {
namespace {

void writeString(json::Writer& w, std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
}

void writeInteger(json::Writer& w, std::string_view key, std::int64_t v) {
    w.key(key);
    w.integer(v);
}

// Reads a row's columns left to right; the first problem is kept and stops the rest.
class ColumnReader {
public:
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
        std::int64_t v = 0;
        integer(v);
        out = v != 0;
    }

    base::Result<void> done() const {
        if (error_.empty()) return {};
        return base::Error(base::Errc::kInvalid, "scan " + std::string(record_) + ": " + error_);
    }

private:
    // Moves to the next column; false when an earlier column failed or this one is NULL.
    bool take() {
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

}  // namespace

void writeJSONValue(json::Writer& w, const List& l) {
    w.beginObject();
    writeString(w, "id", l.id);
    writeString(w, "name", l.name);
    writeInteger(w, "createdAt", l.createdAt.ms);
    writeInteger(w, "updatedAt", l.updatedAt.ms);
    w.key("isDeleted");
    w.boolean(l.isDeleted);
    w.endObject();
}

void writeJSONValue(json::Writer& w, const Field& f) {
    w.beginObject();
    writeString(w, "id", f.id);
    writeString(w, "name", f.name);
    writeString(w, "fieldType", f.fieldType);
    writeString(w, "fieldOptions", f.fieldOptions);
    writeString(w, "alignment", f.alignment);
    writeString(w, "listId", f.listId);
    writeInteger(w, "order", f.order);
    writeInteger(w, "createdAt", f.createdAt.ms);
    writeInteger(w, "updatedAt", f.updatedAt.ms);
    w.key("isDeleted");
    w.boolean(f.isDeleted);
    w.endObject();
}

void writeJSONValue(json::Writer& w, const Item& i) {
    w.beginObject();
    writeString(w, "id", i.id);
    writeString(w, "listId", i.listId);
    writeInteger(w, "createdAt", i.createdAt.ms);
    writeInteger(w, "updatedAt", i.updatedAt.ms);
    w.key("isDeleted");
    w.boolean(i.isDeleted);
    w.endObject();
}

void writeJSONValue(json::Writer& w, const ItemValue& v) {
    w.beginObject();
    writeString(w, "id", v.id);
    writeString(w, "itemId", v.itemId);
    writeString(w, "fieldId", v.fieldId);
    writeString(w, "value", v.value);
    writeInteger(w, "updatedAt", v.updatedAt.ms);
    w.endObject();
}

// The mutation bodies repeat their record's member table because decodeObject takes one
// braced list; "deviceId" sits beside the record's own keys.

base::Result<void> decodeJson(json::Reader& r, List& l) {
    return json::decodeObject(r,
                              {{"id", l.id},
                               {"name", l.name},
                               {"createdAt", l.createdAt},
                               {"updatedAt", l.updatedAt},
                               {"isDeleted", l.isDeleted}});
}

base::Result<void> decodeJson(json::Reader& r, ListMutation& m) {
    List& l = m.list;
    return json::decodeObject(r,
                              {{"id", l.id},
                               {"name", l.name},
                               {"createdAt", l.createdAt},
                               {"updatedAt", l.updatedAt},
                               {"isDeleted", l.isDeleted},
                               {"deviceId", m.deviceId}});
}

base::Result<void> decodeJson(json::Reader& r, Field& f) {
    return json::decodeObject(r,
                              {{"id", f.id},
                               {"name", f.name},
                               {"fieldType", f.fieldType},
                               {"fieldOptions", f.fieldOptions},
                               {"alignment", f.alignment},
                               {"listId", f.listId},
                               {"order", f.order},
                               {"createdAt", f.createdAt},
                               {"updatedAt", f.updatedAt},
                               {"isDeleted", f.isDeleted}});
}

base::Result<void> decodeJson(json::Reader& r, FieldMutation& m) {
    Field& f = m.field;
    return json::decodeObject(r,
                              {{"id", f.id},
                               {"name", f.name},
                               {"fieldType", f.fieldType},
                               {"fieldOptions", f.fieldOptions},
                               {"alignment", f.alignment},
                               {"listId", f.listId},
                               {"order", f.order},
                               {"createdAt", f.createdAt},
                               {"updatedAt", f.updatedAt},
                               {"isDeleted", f.isDeleted},
                               {"deviceId", m.deviceId}});
}

base::Result<void> decodeJson(json::Reader& r, Item& i) {
    return json::decodeObject(r,
                              {{"id", i.id},
                               {"listId", i.listId},
                               {"createdAt", i.createdAt},
                               {"updatedAt", i.updatedAt},
                               {"isDeleted", i.isDeleted}});
}

base::Result<void> decodeJson(json::Reader& r, ItemMutation& m) {
    Item& i = m.item;
    return json::decodeObject(r,
                              {{"id", i.id},
                               {"listId", i.listId},
                               {"createdAt", i.createdAt},
                               {"updatedAt", i.updatedAt},
                               {"isDeleted", i.isDeleted},
                               {"deviceId", m.deviceId}});
}

base::Result<void> decodeJson(json::Reader& r, ItemValue& v) {
    return json::decodeObject(r,
                              {{"id", v.id},
                               {"itemId", v.itemId},
                               {"fieldId", v.fieldId},
                               {"value", v.value},
                               {"updatedAt", v.updatedAt}});
}

base::Result<void> decodeJson(json::Reader& r, ValueMutation& m) {
    ItemValue& v = m.value;
    return json::decodeObject(r,
                              {{"id", v.id},
                               {"itemId", v.itemId},
                               {"fieldId", v.fieldId},
                               {"value", v.value},
                               {"updatedAt", v.updatedAt},
                               {"deviceId", m.deviceId}});
}

base::Result<List> scanList(const postgres::Row& row) {
    List l;
    ColumnReader c(row, "list");
    c.text(l.id);
    c.text(l.name);
    c.timestamp(l.createdAt);
    c.timestamp(l.updatedAt);
    c.flag(l.isDeleted);
    if (auto ok = c.done(); !ok) return ok.error();
    return l;
}

base::Result<Field> scanField(const postgres::Row& row) {
    Field f;
    ColumnReader c(row, "field");
    c.text(f.id);
    c.text(f.name);
    c.text(f.fieldType);
    c.text(f.fieldOptions);
    c.text(f.alignment);
    c.text(f.listId);
    c.integer(f.order);
    c.timestamp(f.createdAt);
    c.timestamp(f.updatedAt);
    c.flag(f.isDeleted);
    if (auto ok = c.done(); !ok) return ok.error();
    return f;
}

base::Result<Item> scanItem(const postgres::Row& row) {
    Item i;
    ColumnReader c(row, "item");
    c.text(i.id);
    c.text(i.listId);
    c.timestamp(i.createdAt);
    c.timestamp(i.updatedAt);
    c.flag(i.isDeleted);
    if (auto ok = c.done(); !ok) return ok.error();
    return i;
}

base::Result<ItemValue> scanItemValue(const postgres::Row& row) {
    ItemValue v;
    ColumnReader c(row, "item value");
    c.text(v.id);
    c.text(v.itemId);
    c.text(v.fieldId);
    c.text(v.value);
    c.timestamp(v.updatedAt);
    if (auto ok = c.done(); !ok) return ok.error();
    return v;
}

}  // namespace wgk::store
