/*
 * Gives a test its own PostgreSQL database: the constructor creates it under a random name and the
 * destructor drops it. All SQL goes through run, which opens a connection for one call and closes
 * it again, so session settings and open transactions do not last into the next call.
 */
#include "support/test_database.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include <libpq-fe.h>

namespace wgk::testing {

namespace {

std::string run(const std::string& url, const std::string& sql, bool wantScalar) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish frees it.
        std::string msg = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect " + url + ": " + msg);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::string msg = PQresultErrorMessage(res);
        PQclear(res);
        PQfinish(conn);
        throw std::runtime_error(sql + ": " + msg);
    }
    std::string out;
    // An SQL NULL also reads as an empty string here.
    if (wantScalar && PQntuples(res) > 0) out = PQgetvalue(res, 0, 0);
    PQclear(res);
    PQfinish(conn);
    return out;
}

}  // namespace

TestDatabase::TestDatabase() {
    const char* url = std::getenv("TEST_DATABASE_URL");
    if (!url || !*url) {
        throw std::runtime_error(
            "TEST_DATABASE_URL is not set: run the tests through scripts/test, which starts a "
            "PostgreSQL cluster for them");
    }
    adminUrl_ = url;
    std::random_device rd;
    name_ = "wgk_e2e_" + std::to_string(rd()) + std::to_string(rd() % 1000);
    run(adminUrl_, "CREATE DATABASE " + name_, false);
    // The admin URL is a URL ending in the database name: swap that name.
    const auto slash = adminUrl_.rfind('/');
    // For example, "/postgres?sslmode=disable" becomes "/wgk_e2e_123?sslmode=disable": the query
    // part is kept.
    const auto query = adminUrl_.find('?', slash);
    url_ = adminUrl_.substr(0, slash + 1) + name_ +
           (query == std::string::npos ? "" : adminUrl_.substr(query));
}

TestDatabase::~TestDatabase() {
    try {
        // FORCE ends sessions still connected to the database, which would otherwise make the drop
        // fail.
        run(adminUrl_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", false);
    } catch (...) {
        // A leftover test database is harmless; the cluster is thrown away.
    }
}

void TestDatabase::execAdmin(const std::string& sql) const {
    run(adminUrl_, sql, false);
}

void TestDatabase::exec(const std::string& sql) const {
    run(url_, sql, false);
}

std::string TestDatabase::scalar(const std::string& sql) const {
    return run(url_, sql, true);
}

}  // namespace wgk::testing
