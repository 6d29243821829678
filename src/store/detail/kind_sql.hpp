#pragma once

#include <span>
#include <string>
#include <string_view>

#include "store/kinds.hpp"

namespace wgk::store::detail {

// The statements of one kind, composed from its member table once.
struct KindSql {
    std::string select;       // every column, NULL defaults applied, in table order
    std::string getById;      // select of the row with id $1
    std::string insert;       // one new row, $1.. in table order
    std::string upsert;       // one row, $1.. in table order, guarded by last-write-wins
    std::string replaceData;  // the data members $1.. and version of the row with id (last $)
    std::string markDeleted;  // flag and version $1 of the row with id $2 (kinds with a flag)
    std::string insertNew;    // unnest arrays in table order; inserts new ids, RETURNING id
    std::string lock;         // id, version, two references, deletion flag of ids $1, locked
    std::string update;       // unnest arrays of id and the written members, guarded
    // The same two writes from session-local staging tables that COPY fills: a large batch
    // loads much faster that way than through array parameters.
    std::string createStages;  // both staging tables, if missing; emptied at every commit
    std::string copyNew;       // COPY into the new-rows stage, every member in table order
    std::string clearNew;      // empties that stage
    std::string insertStaged;  // insertNew from that stage: a row with the count inserted of
                               // the $1 staged, then the inserted ids unless none or all
    std::string copyUpdate;    // COPY into the update stage, id and the written members
    std::string clearUpdate;   // empties that stage
    std::string updateStaged;  // update from that stage
};

KindSql composeKindSql(std::string_view table, std::span<const MemberInfo> members);

template <class K>
const KindSql& sqlOf() {
    static const KindSql sql = composeKindSql(K::kTable, K::kMembers);
    return sql;
}

/// The members a winning write replaces, beside the id.
inline bool isWritten(const MemberInfo& m) {
    return m.role == Role::kData || m.role == Role::kVersion || m.role == Role::kDeleted;
}

}  // namespace wgk::store::detail
