#pragma once

#include <string>

namespace wgk::testing {

/// A fresh database on the cluster at TEST_DATABASE_URL, dropped when this goes away.
/// Fails the calling test (by throwing) when TEST_DATABASE_URL is unset.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    /// Connection string of the fresh database.
    const std::string& url() const { return url_; }
    /// Runs SQL on the fresh database (blocking: tests only); throws with the server's message.
    void exec(const std::string& sql) const;
    /// Runs SQL on the cluster's maintenance database.
    void execAdmin(const std::string& sql) const;
    const std::string& name() const { return name_; }
    /// The first column of the first row, as text ("" for no row).
    std::string scalar(const std::string& sql) const;

private:
    std::string adminUrl_;
    std::string name_;
    std::string url_;
};

}  // namespace wgk::testing
