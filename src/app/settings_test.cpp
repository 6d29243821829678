/*
 * Runs readSettings against the real process environment and checks what comes out. Each test
 * hands a set of variables to readIn, which clears the server's variables, sets the given ones,
 * reads the settings and puts the environment back. The tests then compare single fields of the
 * result or the text of its error. The environment belongs to the whole process, so a test that
 * changed it without readIn, or a thread that touched it meanwhile, would disturb the others.
 */
#include "app/settings.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cpus.hpp"

namespace wgk::app {
namespace {

using Env = std::map<std::string, std::string>;

// A variable that readSettings reads but that is absent from this list would leak from the calling
// shell into the expectations. One that a test sets but that is absent here would stay set for
// later tests.
constexpr const char* kNames[] = {
    "PORT",
    "DATABASE_URL",
    "SECRET",
    "TRUSTED_PROXIES",
    "PRODUCTION",
    "VEYRA_URL",
    "AUTH_DISABLED",
    "COOKIE_SECURE",
    "QUORVEL_URL",
    "ALLOWED_ORIGINS",
    "APP_VERSION",
    "NOTIF_RETENTION_MS",
    "NOTIF_STREAM_LIMIT",
    "SYNC_MAX_FUTURE_SKEW_MS",
    "DB_INIT_RETRY_INTERVAL_MS",
    "DB_INIT_RETRY_MAX_ATTEMPTS",
    "METRICS_TOKEN",
    "METRICS_ADDR",
    "REQUEST_LOG",
    "WGK_THREADS",
    "NOTIFY_SOCKET",
    "SHUTDOWN_DRAIN_MS",
};

// readSettings in an environment holding exactly `env` of the server's variables; the
// variables are put back as they were.
base::Result<Settings> readIn(const Env& env) {
    // An empty optional marks a variable that was unset, which must be told from one set to an
    // empty string when the environment is put back.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : kNames) {
        const char* old = std::getenv(name);
        // The text is copied before unsetenv, since the pointer from getenv may not survive a
        // change to the environment.
        saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        ::unsetenv(name);
    }
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // The result waits in a local so that the restore below also runs after a failed read, which
    // comes back as a value.
    auto settings = readSettings();
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    return settings;
}

constexpr const char* kURL = "postgresql://127.0.0.1:1/x";

TEST(Settings, DefaultsBesideTheDatabaseUrl) {
    // The padding and the newline must go: databaseUrl is compared with the bare kURL.
    const auto s = readIn({{"DATABASE_URL", std::string("  ") + kURL + "\n"}});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->port, "8080");
    EXPECT_EQ(s->databaseUrl, kURL);
    EXPECT_EQ(s->startupRetry.interval.count(), 5000);
    EXPECT_EQ(s->startupRetry.maxAttempts, 0);
    // Seven days in milliseconds: 7 * 24 * 3600 * 1000 = 604800000.
    EXPECT_EQ(s->notificationRetention.count(), 604800000);
    EXPECT_EQ(s->secret, "");
    EXPECT_TRUE(s->trustedProxies.empty());
    EXPECT_FALSE(s->production);
    EXPECT_EQ(s->veyraUrl, "");
    EXPECT_EQ(s->quorvelUrl, "");
    EXPECT_FALSE(s->authDisabled);
    EXPECT_FALSE(s->cookieSecure);
    EXPECT_TRUE(s->allowedOrigins.empty());
    EXPECT_EQ(s->appVersion, "dev");
    EXPECT_EQ(s->streamLimit, 10000u);
    EXPECT_EQ(s->sync.maxFutureSkewMs, 0);
    EXPECT_EQ(s->metricsToken, "");
    EXPECT_EQ(s->metricsHost, "");
    // The empty port is what tells an unset METRICS_ADDR from ":9464", whose host is empty too.
    EXPECT_EQ(s->metricsPort, "");
    EXPECT_FALSE(s->requestLog);
    // This default follows the machine, so it is compared with the same call and not with a fixed
    // number.
    EXPECT_EQ(s->threads, base::usableCpus());
    EXPECT_EQ(s->notifySocket, "");
    EXPECT_EQ(s->shutdownDrain.count(), 5000);
}

TEST(Settings, EachVariableReachesItsSettingWithItsOwnRule) {
    // The values carry spaces, signs and odd letter case on purpose, so that each check below
    // shows how its variable is trimmed and parsed.
    const auto s = readIn({
        {"PORT", " 9090 "},
        {"DATABASE_URL", kURL},
        {"SECRET", "\ts3cret "},
        {"TRUSTED_PROXIES", " 10.0.0.0/8 , ,::1"},
        {"PRODUCTION", " TRUE "},
        {"VEYRA_URL", " http://veyra.example/ "},
        {"AUTH_DISABLED", " true"},
        {"COOKIE_SECURE", "True"},
        {"QUORVEL_URL", " http://quorvel.example "},
        {"ALLOWED_ORIGINS", " https://a.example , ,http://b.example:8080,"},
        {"APP_VERSION", " 1.2.3 "},
        {"NOTIF_RETENTION_MS", "-5000"},
        {"NOTIF_STREAM_LIMIT", "-3"},
        {"SYNC_MAX_FUTURE_SKEW_MS", " 60000 "},
        {"DB_INIT_RETRY_INTERVAL_MS", "100"},
        {"DB_INIT_RETRY_MAX_ATTEMPTS", "+3"},
        {"METRICS_TOKEN", " tok "},
        {"METRICS_ADDR", "[::1]:9464"},
        {"REQUEST_LOG", "true "},
        {"WGK_THREADS", " +3 "},
        {"NOTIFY_SOCKET", "@manager"},
        {"SHUTDOWN_DRAIN_MS", " 0 "},
    });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->port, "9090");
    EXPECT_EQ(s->secret, "s3cret");
    // The list splits into three pieces at its commas. The blank one is dropped, and a bare
    // address counts as well as a CIDR range.
    EXPECT_EQ(s->trustedProxies.size(), 2u);
    EXPECT_TRUE(s->production);
    EXPECT_EQ(s->veyraUrl, "http://veyra.example/");
    EXPECT_EQ(s->quorvelUrl, "http://quorvel.example");
    // These two flags are compared untrimmed.
    EXPECT_FALSE(s->authDisabled);
    // Letter case is still ignored here: "True" passes, while " true" above fails on its leading
    // space.
    EXPECT_TRUE(s->cookieSecure);
    // Blank pieces and the trailing comma add no entry, and the order of the list is kept.
    EXPECT_EQ(s->allowedOrigins,
              (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
    EXPECT_EQ(s->appVersion, "1.2.3");
    // The cleanup loop counts a negative retention as 0; the setting keeps what was given.
    EXPECT_EQ(s->notificationRetention.count(), -5000);
    // A negative limit becomes 0; converted straight to the unsigned type, -3 would turn into a
    // huge number.
    EXPECT_EQ(s->streamLimit, 0u);
    EXPECT_EQ(s->sync.maxFutureSkewMs, 60000);
    // The given 100 ms is raised to 250 ms, whereas the padded 2000 in the next test is kept.
    EXPECT_EQ(s->startupRetry.interval.count(), 250);
    EXPECT_EQ(s->startupRetry.maxAttempts, 3);
    EXPECT_EQ(s->metricsToken, "tok");
    // The brackets only part the colons of an IPv6 address from the port, so they are not kept in
    // the host.
    EXPECT_EQ(s->metricsHost, "::1");
    EXPECT_EQ(s->metricsPort, "9464");
    EXPECT_TRUE(s->requestLog);
    EXPECT_EQ(s->threads, 3u);
    EXPECT_EQ(s->notifySocket, "@manager");
    // An explicit 0 must stay 0 and not be taken for an unset variable, which would give 5000.
    EXPECT_EQ(s->shutdownDrain.count(), 0);
}

TEST(Settings, UnreadableIntegersTakeTheirDefaults) {
    // One text goes to five variables at once, and the want fields hold what each of them makes of
    // it.
    struct Case {
        const char* name;
        const char* value;
        long long wantInterval, wantAttempts, wantRetention, wantSkew;
        std::size_t wantStreams;
    };
    // A number must fill the whole trimmed text: "100ms" is not read as 100, nor "1.5" as 1. The
    // overflow row exceeds 64 bits and gives the default, not the largest value. The last row uses
    // 2000, which is high enough for the retry interval to keep it.
    const Case cases[] = {
        {"empty", "", 5000, 0, 604800000, 0, 10000},
        {"spaces", "  ", 5000, 0, 604800000, 0, 10000},
        {"not a number", "soon", 5000, 0, 604800000, 0, 10000},
        {"trailing junk", "100ms", 5000, 0, 604800000, 0, 10000},
        {"double sign", "+-300", 5000, 0, 604800000, 0, 10000},
        {"decimal", "1.5", 5000, 0, 604800000, 0, 10000},
        {"overflow", "99999999999999999999", 5000, 0, 604800000, 0, 10000},
        {"padded", "\t2000\n", 2000, 2000, 2000, 2000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = readIn({{"DATABASE_URL", kURL},
                               {"DB_INIT_RETRY_INTERVAL_MS", c.value},
                               {"DB_INIT_RETRY_MAX_ATTEMPTS", c.value},
                               {"NOTIF_RETENTION_MS", c.value},
                               {"SYNC_MAX_FUTURE_SKEW_MS", c.value},
                               {"NOTIF_STREAM_LIMIT", c.value}});
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->startupRetry.interval.count(), c.wantInterval);
        EXPECT_EQ(s->startupRetry.maxAttempts, c.wantAttempts);
        EXPECT_EQ(s->notificationRetention.count(), c.wantRetention);
        EXPECT_EQ(s->sync.maxFutureSkewMs, c.wantSkew);
        EXPECT_EQ(s->streamLimit, c.wantStreams);
    }
}

TEST(Settings, FatalSettingsGiveTheirLineAndTheFirstOneWins) {
    const std::string badProxy =
        "TRUSTED_PROXIES entry \"proxy.local\" is neither an IP address nor a CIDR range";
    // The texts ending in "not " are completed by each row with the refused value, which is quoted
    // trimmed: " -1 " is reported as "-1".
    const std::string badMetrics =
        "METRICS_ADDR must be an address and port such as 127.0.0.1:9464, not ";
    const std::string badThreads = "WGK_THREADS must be a positive integer, not ";
    const std::string badDrain =
        "SHUTDOWN_DRAIN_MS must be a number of milliseconds from 0 (no drain) to 3600000, not ";
    const std::string noProxies =
        "PRODUCTION=true requires TRUSTED_PROXIES: HTTPS must be terminated by a reverse proxy "
        "listed there";
    struct Case {
        const char* name;
        Env env;
        std::string want;
    };
    // The first six rows each hold two faults and so fix the order of the checks: database URL,
    // proxies, metrics address, threads, drain, then production without proxies. The rest test one
    // limit each; 4294967296 is 2^32, which a 32-bit unsigned would cut to 0, and 3600001 is one
    // millisecond past the hour.
    const Case cases[] = {
        {"database URL unset, bad proxy",
         {{"TRUSTED_PROXIES", "proxy.local"}},
         "DATABASE_URL environment variable is required"},
        {"bad proxy, bad metrics address",
         {{"DATABASE_URL", kURL}, {"TRUSTED_PROXIES", "proxy.local"}, {"METRICS_ADDR", "x"}},
         badProxy},
        {"bad metrics address, bad thread count",
         {{"DATABASE_URL", kURL}, {"METRICS_ADDR", "localhost:9464"}, {"WGK_THREADS", "0"}},
         badMetrics + "localhost:9464"},
        {"bad thread count, production without proxies",
         {{"DATABASE_URL", kURL}, {"WGK_THREADS", " -1 "}, {"PRODUCTION", "true"}},
         badThreads + "-1"},
        {"bad thread count, bad drain",
         {{"DATABASE_URL", kURL}, {"WGK_THREADS", " -1 "}, {"SHUTDOWN_DRAIN_MS", "-1"}},
         badThreads + "-1"},
        {"bad drain, production without proxies",
         {{"DATABASE_URL", kURL}, {"SHUTDOWN_DRAIN_MS", "5s"}, {"PRODUCTION", "true"}},
         badDrain + "5s"},
        {"negative drain", {{"DATABASE_URL", kURL}, {"SHUTDOWN_DRAIN_MS", "-1"}}, badDrain + "-1"},
        {"drain past an hour",
         {{"DATABASE_URL", kURL}, {"SHUTDOWN_DRAIN_MS", "3600001"}},
         badDrain + "3600001"},
        {"production without proxies", {{"DATABASE_URL", kURL}, {"PRODUCTION", "true"}}, noProxies},
        {"metrics address without a port",
         {{"DATABASE_URL", kURL}, {"METRICS_ADDR", "127.0.0.1:"}},
         badMetrics + "127.0.0.1:"},
        {"metrics address without a colon",
         {{"DATABASE_URL", kURL}, {"METRICS_ADDR", "9464"}},
         badMetrics + "9464"},
        {"thread count past unsigned",
         {{"DATABASE_URL", kURL}, {"WGK_THREADS", "4294967296"}},
         badThreads + "4294967296"},
        {"thread count past 64 bits",
         {{"DATABASE_URL", kURL}, {"WGK_THREADS", "99999999999999999999"}},
         badThreads + "99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = readIn(c.env);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.want);
    }
}

TEST(Settings, MetricsAddressTakesEveryInterfaceOrOneAddress) {
    struct Case {
        const char* addr;
        const char* host;
        const char* port;
    };
    // An empty host before the colon is accepted and stays empty, unlike an empty port, which the
    // test above refuses.
    const Case cases[] = {
        {":9464", "", "9464"},
        {"127.0.0.1:9464", "127.0.0.1", "9464"},
        {"[::1]:9464", "::1", "9464"},
        {" 0.0.0.0:80 ", "0.0.0.0", "80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        const auto s = readIn({{"DATABASE_URL", kURL}, {"METRICS_ADDR", c.addr}});
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->metricsHost, c.host);
        EXPECT_EQ(s->metricsPort, c.port);
    }
}

}  // namespace
}  // namespace wgk::app
