#include "store/detail/kind_sql.hpp"

namespace wgk::store::detail {
namespace {

// Every statement that changes a row stamps it with the column's default (see the schema).
constexpr char kStamp[] = ", writtenat = DEFAULT";

std::string_view arrayType(MemberType t) {
    switch (t) {
        case MemberType::kText:
            return "text[]";
        case MemberType::kInteger:
        case MemberType::kTime:
            return "bigint[]";
        case MemberType::kFlag:
            return "integer[]";
    }
    return "text[]";
}

std::string_view columnOf(std::span<const MemberInfo> members, Role role) {
    for (const MemberInfo& m : members) {
        if (m.role == role) return m.column;
    }
    return {};
}

// What keep() takes of the members, each written by item(member, n) with n counted from 1,
// joined by ", ".
template <class Keep, class Item>
std::string listOf(std::span<const MemberInfo> members, Keep keep, Item item) {
    std::string out;
    int n = 0;
    for (const MemberInfo& m : members) {
        if (!keep(m)) continue;
        if (n > 0) out += ", ";
        out += item(m, ++n);
    }
    return out;
}

bool anyMember(const MemberInfo&) {
    return true;
}

bool isWrittenOrId(const MemberInfo& m) {
    return m.role == Role::kId || isWritten(m);
}

std::string columnName(const MemberInfo& m, int) {
    return std::string(m.column);
}

// "$n::type[]": the array parameter that carries member m.
std::string arrayParameter(const MemberInfo& m, int n) {
    return "$" + std::to_string(n) + "::" + std::string(arrayType(m.type));
}

// An array parameter for each member that keep() takes, numbered from 1.
template <class Keep>
std::string unnestOf(std::span<const MemberInfo> members, Keep keep) {
    return "unnest(" + listOf(members, keep, arrayParameter) + ")";
}

// What the statements of one kind share.
struct KindShape {
    std::string table;
    std::string version;        // the version column
    std::string_view deleted;   // the deletion flag's column; empty for kinds without one
    std::string columns;        // every column, in table order
    std::string updateSet;      // "c = s.c" for each written member
    std::string updateColumns;  // id and the written members, in table order
};

KindShape shapeOf(std::string_view table, std::span<const MemberInfo> members) {
    return KindShape{
        std::string(table),
        std::string(columnOf(members, Role::kVersion)),
        columnOf(members, Role::kDeleted),
        listOf(members, anyMember, columnName),
        listOf(members,
               isWritten,
               [](const MemberInfo& m, int) {
                   const std::string c(m.column);
                   return c + " = s." + c;
               }),
        listOf(members, isWrittenOrId, columnName),
    };
}

// select, getById, insert, upsert: one row, $1.. in table order.
void composeRowSql(const KindShape& k, std::span<const MemberInfo> members, KindSql& sql) {
    const std::string& t = k.table;
    const std::string selected = listOf(members, anyMember, [](const MemberInfo& m, int) {
        const std::string c(m.column);
        return m.nullAs.empty() ? c : "COALESCE(" + c + ", " + std::string(m.nullAs) + ")";
    });
    const std::string values = listOf(
        members, anyMember, [](const MemberInfo&, int n) { return "$" + std::to_string(n); });
    const std::string set = listOf(members, isWritten, [](const MemberInfo& m, int) {
        const std::string c(m.column);
        return c + " = EXCLUDED." + c;
    });
    std::string bound;
    for (const MemberInfo& m : members) {
        if (m.role != Role::kBound) continue;
        const std::string c(m.column);
        bound += "\nAND " + t + "." + c + " = EXCLUDED." + c;
    }
    sql.select = "SELECT " + selected + " FROM " + t;
    sql.getById = sql.select + " WHERE id = $1";
    sql.insert = "INSERT INTO " + t + " (" + k.columns + ")\nVALUES (" + values + ")";
    // writtenat is left to its column default, the database's clock as the row is written.
    sql.upsert = sql.insert + "\nON CONFLICT (id) DO UPDATE\nSET " + set + kStamp +
                 "\nWHERE EXCLUDED." + k.version + " >= " + t + "." + k.version + bound;
}

// replaceData and markDeleted: unconditional writes to the row with a given id.
void composeReplaceSql(const KindShape& k, std::span<const MemberInfo> members, KindSql& sql) {
    const std::string& t = k.table;
    const std::string& version = k.version;
    std::string replaced;
    int n = 0;
    for (const MemberInfo& m : members) {
        if (m.role != Role::kData) continue;
        replaced += std::string(m.column) + " = $" + std::to_string(++n) + ", ";
    }
    // An unconditional write is newer than what it replaces, even when the stored version
    // came from a device whose clock runs ahead of the server's.
    sql.replaceData = "UPDATE " + t + " SET " + replaced + version + " = GREATEST($" +
                      std::to_string(n + 1) + ", " + version + " + 1)" + kStamp + " WHERE id = $" +
                      std::to_string(n + 2);
    if (!k.deleted.empty()) {
        sql.markDeleted = "UPDATE " + t + " SET " + std::string(k.deleted) + " = 1, " + version +
                          " = GREATEST($1, " + version + " + 1)" + kStamp + " WHERE id = $2";
    }
}

// ", owner, bound": the lock's two reference columns, '' standing in for one a kind lacks.
std::string lockedRefs(std::span<const MemberInfo> members) {
    std::string refs;
    int refCount = 0;
    for (const MemberInfo& m : members) {
        if (m.role != Role::kOwner && m.role != Role::kBound) continue;
        refs += ", " + std::string(m.column);
        ++refCount;
    }
    for (; refCount < 2; ++refCount) refs += ", ''";
    return refs;
}

// insertNew, lock, update: many rows at once, from array parameters.
void composeArraySql(const KindShape& k, std::span<const MemberInfo> members, KindSql& sql) {
    const std::string& t = k.table;
    const std::string& version = k.version;
    const std::string refs = lockedRefs(members);
    const std::string flag = k.deleted.empty() ? "0" : std::string(k.deleted);
    std::string alias = "id";
    for (const MemberInfo& m : members) {
        if (isWritten(m)) alias += ", " + std::string(m.column);
    }
    sql.insertNew = "INSERT INTO " + t + " (" + k.columns + ")\nSELECT * FROM " +
                    unnestOf(members, anyMember) + "\nON CONFLICT (id) DO NOTHING\nRETURNING id";
    sql.lock = "SELECT id, " + version + refs + ", " + flag + " FROM " + t +
               " WHERE id = ANY($1::text[])\nORDER BY id COLLATE \"C\" FOR NO KEY UPDATE";
    sql.update = "UPDATE " + t + " SET " + k.updateSet + kStamp + "\nFROM " +
                 unnestOf(members, isWrittenOrId) + " AS s(" + alias + ")\nWHERE " + t +
                 ".id = s.id AND s." + version + " >= " + t + "." + version;
}

// The insertNew and update writes again, from staging tables that COPY fills.
void composeStagedSql(const KindShape& k, KindSql& sql) {
    const std::string& t = k.table;
    const std::string newStage = "wgk_new_" + t;
    const std::string updateStage = "wgk_upd_" + t;
    // ON COMMIT DELETE ROWS: a rolled-back or committed sync leaves nothing for the next one,
    // and transactions that never touch the stages pay nothing for them.
    const auto createStage = [&t](const std::string& stage, const std::string& cols) {
        return "CREATE TEMP TABLE IF NOT EXISTS " + stage + " ON COMMIT DELETE ROWS AS SELECT " +
               cols + " FROM " + t + " WITH NO DATA;\n";
    };
    sql.createStages = createStage(newStage, k.columns) + createStage(updateStage, k.updateColumns);
    sql.copyNew = "COPY " + newStage + " (" + k.columns + ") FROM STDIN";
    sql.clearNew = "TRUNCATE " + newStage;
    // The stage gives its rows back in the order they were copied (id order), so the new rows
    // are inserted, and locked, in that order as before. The count comes first, and the
    // inserted ids only when some but not all of the $1 rows were new: a first sync of
    // hundreds of thousands of rows then reads back one row.
    sql.insertStaged = "WITH ins AS (INSERT INTO " + t + " (" + k.columns + ")\nSELECT " +
                       k.columns + " FROM " + newStage +
                       "\nON CONFLICT (id) DO NOTHING\nRETURNING id),\n"
                       "n AS (SELECT count(*) AS n FROM ins)\n"
                       "SELECT NULL::text, n.n FROM n\nUNION ALL\n"
                       "SELECT ins.id, NULL FROM ins, n WHERE n.n NOT IN (0, $1::bigint)";
    sql.copyUpdate = "COPY " + updateStage + " (" + k.updateColumns + ") FROM STDIN";
    sql.clearUpdate = "TRUNCATE " + updateStage;
    sql.updateStaged = "UPDATE " + t + " SET " + k.updateSet + kStamp + "\nFROM " + updateStage +
                       " AS s\nWHERE " + t + ".id = s.id AND s." + k.version + " >= " + t + "." +
                       k.version;
}

}  // namespace

KindSql composeKindSql(std::string_view table, std::span<const MemberInfo> members) {
    const KindShape shape = shapeOf(table, members);
    KindSql sql;
    composeRowSql(shape, members, sql);
    composeReplaceSql(shape, members, sql);
    composeArraySql(shape, members, sql);
    composeStagedSql(shape, sql);
    return sql;
}

}  // namespace wgk::store::detail
