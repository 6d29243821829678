// The dashboard in a real browser: one server per auth mode, one scenario script per server.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "server_fixture.hpp"
#include "support/fake_veyra.hpp"
#include "support/process.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// An explicit setting wins and is taken as it is; the fixed paths are tried only if it is unset or
// empty, and must be executable. An empty result means no browser was found.
std::string findChromium() {
    if (const char* env = std::getenv("WGK_CHROMIUM"); env && *env) return env;
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

// Runs webapp/tests/browser.mjs SCENARIO against the server; its node:test report is printed.
void runScenario(const std::string& scenario,
                 RunningServer& server,
                 const std::map<std::string, std::string>& extra = {}) {
    const auto chromium = findChromium();
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed; scripts/deps installs it";
    // The scenario name and process id keep parallel runs apart. HOME and TMPDIR both point here,
    // so what the script and the browser write there goes away with the folder.
    const auto home = std::filesystem::temp_directory_path() /
                      ("wgk-browser-" + scenario + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(WGK_SCREENSHOT_DIR);

    auto env = baseEnv();
    env["HOME"] = home.string();
    env["TMPDIR"] = home.string();
    env["WGK_BASE_URL"] = server.url("");
    env["WGK_CHROMIUM"] = chromium;
    env["WGK_SCREENSHOT_DIR"] = WGK_SCREENSHOT_DIR;
    // Added last, so a caller's value replaces a common one of the same name.
    for (const auto& [k, v] : extra) env[k] = v;

    Process node(WGK_NODE_PATH,
                 env,
                 WGK_WEBAPP_DIR,
                 {"--test-reporter=spec", "tests/browser.mjs", scenario});
    const auto status = node.wait(240s);
    // A run past the limit has no status and must be stopped before its output is collected.
    if (!status) node.terminate();
    const std::string report = node.out() + node.err();
    // Removed before the assertions, because a failed ASSERT_TRUE returns from here at once and
    // would leave the folder behind.
    std::filesystem::remove_all(home);
    ASSERT_TRUE(status.has_value()) << "the scenario did not finish in 240 s:\n" << report;
    EXPECT_EQ(*status, 0) << report << "\nserver output:\n"
                          << server.process().out() << server.process().err();
    std::cout << report;
}

TEST(Browser, SignInOff) {
    RunningServer server(Env{{"AUTH_DISABLED", "true"}});
    runScenario("disabled", server);
}

// Sync and the resource routes stamp a missing time, but rows written before they did have 0.
TEST(Browser, TimesOfZero) {
    RunningServer server(Env{{"AUTH_DISABLED", "true"}});
    server.db().exec(
        "INSERT INTO lists (id, name, createdat, updatedat) VALUES ('undated', 'Undated', 0, 0)");
    runScenario("undated", server);
}

TEST(Browser, IdentityServiceNotConfigured) {
    // SECRET without VEYRA_URL: sign-in is not switched off, but no identity service is named.
    RunningServer server(Env{{"SECRET", "browser-s3cret"}});
    runScenario("pending", server);
}

TEST(Browser, SignedIn) {
    // Declared first, so it has a URL to give the server and is destroyed after it.
    FakeVeyra veyra;
    RunningServer server({{"SECRET", "browser-s3cret"},
                          {"VEYRA_URL", veyra.url()},
                          {"APP_VERSION", "9.8.7-browser"}});
    runScenario("connected", server, {{"WGK_APP_VERSION", "9.8.7-browser"}});
}

}  // namespace
}  // namespace wgk::testing
