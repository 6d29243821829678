#include "postgres/testing/test_database.hpp"

#include <cstdlib>
#include <exception>
#include <random>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "postgres/pool.hpp"

namespace wgk::postgres::testing {
namespace {

std::string quoteConnValue(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

base::Result<void> runAdmin(const std::string& url, const std::string& sql) {
    asio::io_context ioc;
    auto r = runSync(ioc, [&]() -> asio::awaitable<base::Result<void>> {
        Config cfg;
        cfg.url = url;
        cfg.maxConns = 1;
        auto pool = co_await Open(ioc.get_executor(), cfg);
        if (!pool) co_return pool.error();
        auto done = co_await (*pool)->execScript(sql);
        (*pool)->close();
        co_return done;
    }());
    ioc.run();
    return r;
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
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(gen()));
    const std::string name = std::string("wgk_test_") + suffix;
    // The name is made only of our own hex digits, so it is safe in the statement.
    if (auto r = runAdmin(raw, "CREATE DATABASE " + name); !r) {
        ADD_FAILURE() << "cannot create test database: " << r.error().message();
        return nullptr;
    }
    return std::unique_ptr<TestDatabase>(new TestDatabase(raw, name));
}

TestDatabase::~TestDatabase() {
    // A failure to drop fails the test; it must not terminate the whole test binary.
    try {
        const std::string drop = "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
        if (auto r = runAdmin(adminUrl_, drop); !r) {
            ADD_FAILURE() << "cannot drop test database " << name_ << ": " << r.error().message();
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot drop test database " << name_ << ": " << e.what();
    }
}

std::string TestDatabase::url(const std::map<std::string, std::string>& extra) const {
    auto overrides = extra;
    overrides["dbname"] = name_;
    return withConnOptions(adminUrl_, overrides);
}

}  // namespace wgk::postgres::testing
