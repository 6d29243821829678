/*
 * Checks what the server prints and how it exits while starting. Configurations it must refuse go
 * through runToExit, which runs the binary until it ends and returns its status and both output
 * streams. Those it must accept go through RunningServer, which returns only once the server says
 * it listens, so the start-up output can be read straight away.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;

struct Exit {
    int status;
    std::string out;
    std::string err;
};

Exit runToExit(std::map<std::string, std::string> vars) {
    auto env = baseEnv();
    for (auto& [k, v] : vars) env[k] = v;
    Process p(serverBinary(), env);
    const auto status = p.wait(60s);
    EXPECT_TRUE(status.has_value()) << "server kept running";
    // -1 stands for a process still running after 60 s; the failure is recorded above without
    // ending the test, and callers then see a status that is not 1.
    return {status.value_or(-1), p.out(), p.err()};
}

TEST(Startup, FatalConfigurationEndsWithOneLineAndStatusOne) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* err;
    };
    // Every case but the first carries a well-formed database URL, so that the other setting is
    // the one refused.
    const Case cases[] = {
        {"database URL of spaces",
         {{"DATABASE_URL", "   "}},
         "DATABASE_URL environment variable is required\n"},
        {"bad proxy entry",
         {{"DATABASE_URL", "postgresql://127.0.0.1:1/x"},
          {"TRUSTED_PROXIES", "10.0.0.0/8, proxy.\"local\""}},
         "TRUSTED_PROXIES entry \"proxy.\\\"local\\\"\" is neither an IP address nor a CIDR "
         "range\n"},
        {"prefix too long",
         {{"DATABASE_URL", "postgresql://127.0.0.1:1/x"}, {"TRUSTED_PROXIES", "10.0.0.0/33"}},
         "TRUSTED_PROXIES entry \"10.0.0.0/33\" is neither an IP address nor a CIDR range\n"},
        {"production without proxies",
         {{"DATABASE_URL", "postgresql://127.0.0.1:1/x"}, {"PRODUCTION", " TRUE "}},
         "PRODUCTION=true requires TRUSTED_PROXIES: HTTPS must be terminated by a reverse proxy "
         "listed there\n"},
        {"thread count of zero",
         {{"DATABASE_URL", "postgresql://127.0.0.1:1/x"}, {"WGK_THREADS", "0"}},
         "WGK_THREADS must be a positive integer, not 0\n"},
        {"thread count not a number",
         {{"DATABASE_URL", "postgresql://127.0.0.1:1/x"}, {"WGK_THREADS", "two"}},
         "WGK_THREADS must be a positive integer, not two\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runToExit(c.env);
        EXPECT_EQ(r.status, 1);
        // Compares all of stderr, so a second line would fail, and the empty stdout below shows no
        // database retry was announced before the refusal.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Startup, RetriesARefusingDatabaseThenGivesUp) {
    // Nothing here listens on the chosen port, so connecting to it is refused.
    const int deadPort = freePort();
    const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(deadPort) + "/x";
    const auto r = runToExit({{"DATABASE_URL", url},
                              {"DB_INIT_RETRY_MAX_ATTEMPTS", "3"},
                              {"DB_INIT_RETRY_INTERVAL_MS", "100"}});
    EXPECT_EQ(r.status, 1);
    // The setting asks for 100 ms but 250 ms is expected, so this short interval is raised. Three
    // attempts have two pauses between them.
    EXPECT_EQ(r.out, "[DB] Retrying in 250ms...\n[DB] Retrying in 250ms...\n");

    std::vector<std::string> lines;
    // nl is set by the loop condition; text after the last newline would not be counted.
    for (std::size_t start = 0, nl; (nl = r.err.find('\n', start)) != std::string::npos;
         start = nl + 1) {
        lines.push_back(r.err.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 4u) << r.err;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            lines[i].rfind("[DB] Initialization attempt " + std::to_string(i + 1) + " failed: ", 0),
            0u)
            << lines[i];
    }
    EXPECT_EQ(lines[3].rfind("database initialization failed: ", 0), 0u) << lines[3];
    // Cuts off both prefixes: the final line must repeat the reason of the third and last attempt.
    EXPECT_EQ(lines[3].substr(std::string("database initialization failed: ").size()),
              lines[2].substr(std::string("[DB] Initialization attempt 3 failed: ").size()));
}

TEST(Startup, ReportsModesAndListens) {
    // With a leading space in AUTH_DISABLED and VEYRA_URL set, authentication is expected to stay
    // on.
    RunningServer server({{"AUTH_DISABLED", " true"}, {"VEYRA_URL", "http://127.0.0.1:9/"}});
    const auto out = server.process().out();
    EXPECT_NE(out.find("auth: Veyra at http://127.0.0.1:9/\n"), std::string::npos) << out;
    EXPECT_NE(out.find("listening on :" + std::to_string(server.port()) + "\n"), std::string::npos);
    EXPECT_EQ(out.find("[DB] Connected after"), std::string::npos);
    EXPECT_NE(server.process().err().find("WARNING: TLS is off in this process"),
              std::string::npos);
    EXPECT_EQ(httpGet(server.url("/health")).status, 200);
}

TEST(Startup, ProductionAndDisabledAuthAreAnnounced) {
    // TRUSTED_PROXIES is needed here, since PRODUCTION without it is refused at start. The padded
    // and the upper-case value both count as true.
    RunningServer server(
        {{"AUTH_DISABLED", "TRUE"}, {"PRODUCTION", " true "}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    const auto out = server.process().out();
    EXPECT_NE(out.find("auth: DISABLED (AUTH_DISABLED=true) -- every request is treated as "
                       "authenticated\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("PRODUCTION=true: plain HTTP requests are refused unless they arrive over "
                       "TLS or through a trusted proxy that sets X-Forwarded-Proto: https\n"),
              std::string::npos);
    EXPECT_EQ(server.process().err().find("WARNING"), std::string::npos);
}

TEST(Startup, CreatesTheSchema) {
    RunningServer first;
    // One sorted string of all table names, so an added table fails the check as surely as a
    // missing one.
    const auto tables = first.db().scalar(
        "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
        "WHERE table_schema = 'public'");
    EXPECT_EQ(tables,
              "api_tokens,auth_sessions,auth_users,fields,item_values,items,lists,notifications,"
              "tessary_setup_state,veyra_totp_cache,wgk_core_config,wgk_limit_windows");
}

}  // namespace
}  // namespace wgk::testing
