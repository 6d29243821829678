/*
 * Creates a throwaway PostgreSQL database for tests, runs SQL on it over blocking libpq and drops
 * it at the end. CREATE and DROP DATABASE go over the admin connection string, while statements
 * for the new database use the same string with dbname replaced. SQL failures leave the local run
 * helper as std::runtime_error; creation and destruction turn them into recorded test failures,
 * and the other methods let them through to the test.
 */
#include "postgres/testing/test_database.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace wgk::postgres::testing {
namespace {

// Quotes a value for a key=value connection string, with a backslash before a quote or backslash:
// it's becomes 'it\'s'. The outer quotes keep a value with spaces, or an empty one, in one piece.
std::string quoteConnValue(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// One connection per call: slow, but it shares nothing with the code under test.
std::string run(const std::string& conninfo, const std::string& sql, bool wantScalar) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The text belongs to the connection, so it is copied before PQfinish frees it; the
        // result's message below is copied before PQclear for the same reason.
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect: " + message);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::string message = PQresultErrorMessage(res);
        PQclear(res);
        PQfinish(conn);
        throw std::runtime_error(sql + ": " + message);
    }
    std::string out;
    if (wantScalar && PQntuples(res) > 0 && PQnfields(res) > 0) out = PQgetvalue(res, 0, 0);
    PQclear(res);
    PQfinish(conn);
    return out;
}

}  // namespace

std::string withConnOptions(const std::string& url,
                            const std::map<std::string, std::string>& overrides) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
    if (options == nullptr) {
        std::string message = err ? err : "out of memory";
        PQfreemem(err);
        ADD_FAILURE() << "cannot parse TEST_DATABASE_URL: " << message;
        return url;
    }
    std::map<std::string, std::string> merged;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // libpq lists the keywords it knows, with a null val for those the string does not set.
        // Leaving these out lets libpq apply its own defaults when it connects.
        if (o->val != nullptr && *o->val != '\0') merged[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    for (const auto& [k, v] : overrides) {
        merged[k] = v;
    }
    std::string out;
    for (const auto& [k, v] : merged) {
        if (!out.empty()) out += ' ';
        out += k + "=" + quoteConnValue(v);
    }
    return out;
}

std::unique_ptr<TestDatabase> TestDatabase::create() {
    const char* raw = std::getenv("TEST_DATABASE_URL");
    if (raw == nullptr || *raw == '\0') {
        ADD_FAILURE() << "TEST_DATABASE_URL is not set. Run the tests through scripts/test, which "
                         "starts a private PostgreSQL cluster and sets it.";
        return nullptr;
    }
    std::random_device rd;
    std::mt19937_64 gen(rd());
    // Sixteen hex digits and the closing NUL.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(gen()));
    const std::string name = std::string("wgk_test_") + suffix;
    // The name is made only of our own hex digits, so it is safe in the statement.
    try {
        run(raw, "CREATE DATABASE " + name, false);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot create test database: " << e.what();
        return nullptr;
    }
    return std::unique_ptr<TestDatabase>(new TestDatabase(raw, name));
}

TestDatabase::~TestDatabase() {
    // A failure to drop fails the test; it must not terminate the whole test binary.
    try {
        // FORCE ends sessions still connected to the database; without it they would make the drop
        // fail.
        run(adminUrl_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", false);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot drop test database " << name_ << ": " << e.what();
    }
}

std::string TestDatabase::url(const std::map<std::string, std::string>& extra) const {
    auto overrides = extra;
    // Set after extra is copied, so a dbname in extra cannot point the string at another database.
    overrides["dbname"] = name_;
    return withConnOptions(adminUrl_, overrides);
}

void TestDatabase::exec(const std::string& sql) const {
    run(url(), sql, false);
}

void TestDatabase::execAdmin(const std::string& sql) const {
    run(adminUrl_, sql, false);
}

std::string TestDatabase::scalar(const std::string& sql) const {
    return run(url(), sql, true);
}

}  // namespace wgk::postgres::testing
