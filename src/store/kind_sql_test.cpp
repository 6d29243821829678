#include "store/detail/kind_sql.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/kinds.hpp"

// The statements composed from the kind tables, compared with the checked-in text of
// kind_sql.golden.sql, so that a change of a kind or of composeKindSql shows in review as the
// SQL it changes. After an intended change, rewrite the file and review its diff:
//   WGK_UPDATE_GOLDEN=1 build-test/src/store/wgk_store_test --gtest_filter='KindSql.*'
//   git diff src/store/kind_sql.golden.sql

namespace wgk::store {
namespace {

struct Statement {
    std::string_view name;
    std::string detail::KindSql::*text;
};

// Every statement of KindSql, in its declaration order.
constexpr Statement kStatements[] = {
    {"select", &detail::KindSql::select},
    {"getById", &detail::KindSql::getById},
    {"insert", &detail::KindSql::insert},
    {"upsert", &detail::KindSql::upsert},
    {"replaceData", &detail::KindSql::replaceData},
    {"markDeleted", &detail::KindSql::markDeleted},
    {"insertNew", &detail::KindSql::insertNew},
    {"lock", &detail::KindSql::lock},
    {"update", &detail::KindSql::update},
    {"createStages", &detail::KindSql::createStages},
    {"copyNew", &detail::KindSql::copyNew},
    {"clearNew", &detail::KindSql::clearNew},
    {"insertStaged", &detail::KindSql::insertStaged},
    {"copyUpdate", &detail::KindSql::copyUpdate},
    {"clearUpdate", &detail::KindSql::clearUpdate},
    {"updateStaged", &detail::KindSql::updateStaged},
};
// A statement added to KindSql and not here fails to compile rather than missing from the file.
static_assert(sizeof(detail::KindSql) == std::size(kStatements) * sizeof(std::string));

template <class K>
void printKind(std::ostringstream& out) {
    const detail::KindSql& sql = detail::sqlOf<K>();
    for (const Statement& s : kStatements) {
        std::string_view text = sql.*s.text;
        out << "-- " << K::kTable << ": " << s.name << "\n";
        if (text.empty()) {
            out << "-- (none)\n\n";
            continue;
        }
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        out << text << (text.ends_with(';') ? "\n\n" : ";\n\n");
    }
}

std::string printAllKinds() {
    std::ostringstream out;
    printKind<ListKind>(out);
    printKind<FieldKind>(out);
    printKind<ItemKind>(out);
    printKind<ValueKind>(out);
    return out.str();
}

bool updateRequested() {
    const char* v = std::getenv("WGK_UPDATE_GOLDEN");
    return v != nullptr && std::string_view(v) == "1";
}

TEST(KindSql, StatementsMatchTheGoldenFile) {
    const std::string path = WGK_KIND_SQL_GOLDEN;
    const std::string actual = printAllKinds();
    if (updateRequested()) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << actual;
        ASSERT_TRUE(out.flush()) << "cannot write " << path;
        GTEST_SKIP() << "rewrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    std::ostringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(golden.str(), actual)
        << "The kind statements changed. If that is intended, rerun with WGK_UPDATE_GOLDEN=1 and "
           "review `git diff "
        << path << "`.";
}

}  // namespace
}  // namespace wgk::store
