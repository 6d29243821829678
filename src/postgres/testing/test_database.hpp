#pragma once

#include <map>
#include <memory>
#include <string>

namespace wgk::postgres::testing {

/// A database of its own for one test suite or server: created from TEST_DATABASE_URL as
/// wgk_test_<random>, dropped (with its sessions) on destruction. Its statements are run with
/// plain blocking libpq, apart from the pool under test.
class TestDatabase {
public:
    /// Records a test failure and returns nullptr when TEST_DATABASE_URL is unset or the
    /// database cannot be created.
    static std::unique_ptr<TestDatabase> create();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    /// Connection string (key=value form) of the new database.
    std::string url(const std::map<std::string, std::string>& extra = {}) const;
    /// Connection string of the cluster's maintenance database (TEST_DATABASE_URL itself).
    const std::string& adminUrl() const { return adminUrl_; }

    /// Runs SQL (one or more statements) on the new database; throws std::runtime_error with
    /// the server's message.
    void exec(const std::string& sql) const;
    /// Runs SQL on the maintenance database, as exec does.
    void execAdmin(const std::string& sql) const;
    /// The first column of the first row as text: "" for no row or NULL. Throws as exec does.
    std::string scalar(const std::string& sql) const;

private:
    TestDatabase(std::string adminUrl, std::string name)
        : adminUrl_(std::move(adminUrl)), name_(std::move(name)) {}

    std::string adminUrl_;
    std::string name_;
};

/// Rebuilds a connection string (URL or key=value) with some keywords replaced.
std::string withConnOptions(const std::string& url,
                            const std::map<std::string, std::string>& overrides);

}  // namespace wgk::postgres::testing
