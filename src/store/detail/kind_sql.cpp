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

// "$k::type[]" for each member that keep() takes, numbered from 1.
template <class Keep>
std::string unnestOf(std::span<const MemberInfo> members, Keep keep) {
    std::string out = "unnest(";
    int n = 0;
    for (const MemberInfo& m : members) {
        if (!keep(m)) continue;
        if (n > 0) out += ", ";
        out += "$" + std::to_string(++n) + "::";
        out += arrayType(m.type);
    }
    out += ")";
    return out;
}

}  // namespace

KindSql composeKindSql(std::string_view table, std::span<const MemberInfo> members) {
    const std::string t(table);
    const std::string version(columnOf(members, Role::kVersion));
    std::string columns;
    std::string selected;
    std::string values;
    std::string set;
    std::string bound;
    std::string refs;
    int refCount = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const MemberInfo& m = members[i];
        const std::string c(m.column);
        const std::string_view sep = i == 0 ? "" : ", ";
        columns.append(sep).append(c);
        selected.append(sep);
        selected += m.nullAs.empty() ? c : "COALESCE(" + c + ", " + std::string(m.nullAs) + ")";
        values.append(sep).append("$" + std::to_string(i + 1));
        if (isWritten(m)) {
            set.append(set.empty() ? "" : ", ").append(c + " = EXCLUDED." + c);
        }
        if (m.role == Role::kBound) bound += "\nAND " + t + "." + c + " = EXCLUDED." + c;
        if (m.role == Role::kOwner || m.role == Role::kBound) {
            refs += ", " + c;
            ++refCount;
        }
    }
    for (; refCount < 2; ++refCount) refs += ", ''";
    const std::string_view deleted = columnOf(members, Role::kDeleted);
    const std::string flag = deleted.empty() ? "0" : std::string(deleted);

    KindSql sql;
    sql.select = "SELECT " + selected + " FROM " + t;
    sql.getById = sql.select + " WHERE id = $1";
    sql.insert = "INSERT INTO " + t + " (" + columns + ")\nVALUES (" + values + ")";
    // writtenat is left to its column default, the database's clock as the row is written.
    sql.upsert = sql.insert + "\nON CONFLICT (id) DO UPDATE\nSET " + set + kStamp +
                 "\nWHERE EXCLUDED." + version + " >= " + t + "." + version + bound;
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
    if (!deleted.empty()) {
        sql.markDeleted = "UPDATE " + t + " SET " + std::string(deleted) + " = 1, " + version +
                          " = GREATEST($1, " + version + " + 1)" + kStamp + " WHERE id = $2";
    }
    sql.insertNew = "INSERT INTO " + t + " (" + columns + ")\nSELECT * FROM " +
                    unnestOf(members, [](const MemberInfo&) { return true; }) +
                    "\nON CONFLICT (id) DO NOTHING\nRETURNING id";
    sql.lock = "SELECT id, " + version + refs + ", " + flag + " FROM " + t +
               " WHERE id = ANY($1::text[])\nORDER BY id COLLATE \"C\" FOR NO KEY UPDATE";

    std::string updateSet;
    std::string alias = "id";
    for (const MemberInfo& m : members) {
        if (!isWritten(m)) continue;
        const std::string c(m.column);
        updateSet.append(updateSet.empty() ? "" : ", ").append(c + " = s." + c);
        alias += ", " + c;
    }
    const auto writtenOrId = [](const MemberInfo& m) {
        return m.role == Role::kId || isWritten(m);
    };
    sql.update = "UPDATE " + t + " SET " + updateSet + kStamp + "\nFROM " +
                 unnestOf(members, writtenOrId) + " AS s(" + alias + ")\nWHERE " + t +
                 ".id = s.id AND s." + version + " >= " + t + "." + version;

    const std::string newStage = "wgk_new_" + t;
    const std::string updateStage = "wgk_upd_" + t;
    std::string updateColumns;
    for (const MemberInfo& m : members) {
        if (!writtenOrId(m)) continue;
        updateColumns.append(updateColumns.empty() ? "" : ", ").append(m.column);
    }
    // ON COMMIT DELETE ROWS: a rolled-back or committed sync leaves nothing for the next one,
    // and transactions that never touch the stages pay nothing for them.
    const auto createStage = [&t](const std::string& stage, const std::string& cols) {
        return "CREATE TEMP TABLE IF NOT EXISTS " + stage + " ON COMMIT DELETE ROWS AS SELECT " +
               cols + " FROM " + t + " WITH NO DATA;\n";
    };
    sql.createStages = createStage(newStage, columns) + createStage(updateStage, updateColumns);
    sql.copyNew = "COPY " + newStage + " (" + columns + ") FROM STDIN";
    sql.clearNew = "TRUNCATE " + newStage;
    // The stage gives its rows back in the order they were copied (id order), so the new rows
    // are inserted, and locked, in that order as before. The count comes first, and the
    // inserted ids only when some but not all of the $1 rows were new: a first sync of
    // hundreds of thousands of rows then reads back one row.
    sql.insertStaged = "WITH ins AS (INSERT INTO " + t + " (" + columns + ")\nSELECT " + columns +
                       " FROM " + newStage +
                       "\nON CONFLICT (id) DO NOTHING\nRETURNING id),\n"
                       "n AS (SELECT count(*) AS n FROM ins)\n"
                       "SELECT NULL::text, n.n FROM n\nUNION ALL\n"
                       "SELECT ins.id, NULL FROM ins, n WHERE n.n NOT IN (0, $1::bigint)";
    sql.copyUpdate = "COPY " + updateStage + " (" + updateColumns + ") FROM STDIN";
    sql.clearUpdate = "TRUNCATE " + updateStage;
    sql.updateStaged = "UPDATE " + t + " SET " + updateSet + kStamp + "\nFROM " + updateStage +
                       " AS s\nWHERE " + t + ".id = s.id AND s." + version + " >= " + t + "." +
                       version;
    return sql;
}

}  // namespace wgk::store::detail
