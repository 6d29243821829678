/*
 * Checks the parser on literal texts and the loader on a real temporary file and the real process
 * environment. The parser cases sit in one table and are compared as ordered lists, so the
 * position of a key matters as well as its value. The loader tests share a fixture that clears a
 * fixed set of variables before and after each test, because the environment outlives a single
 * test.
 */
#include "config/dotenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace wgk::config {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotEnv, ReadsTheCommonFormat) {
    struct Case {
        const char* name;
        std::string_view content;
        Entries want;
    };
    // Each row isolates one rule of the format. In the unterminated-quote row the two open quotes
    // are of different kinds, so neither can close the other, and the lines after each are still
    // read as entries.
    const Case cases[] = {
        {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        {"no final newline", "A=1", {{"A", "1"}}},
        {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"blank and comment lines", "\n# note\n   \n  # indented\nA=1\n", {{"A", "1"}}},
        {"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"key named export", "export=1\n", {{"export", "1"}}},
        {"spaces around", "  A =  x y  \n", {{"A", "x y"}}},
        {"empty value", "A=\nB=  \n", {{"A", ""}, {"B", ""}}},
        {"inline comment", "A=value # note\nB=value\t#note\n", {{"A", "value"}, {"B", "value"}}},
        {"hash without space is data", "A=abc#def\nB=#x\n", {{"A", "abc#def"}, {"B", "#x"}}},
        {"comment right after equals", "A= #note\n", {{"A", ""}}},
        {"single quotes are literal", R"(A='x \n "y" # z'  # note)", {{"A", R"(x \n "y" # z)"}}},
        {"double quotes resolve escapes",
         R"(A="line1\nline2\t\"q\" \\ \x")",
         {{"A", "line1\nline2\t\"q\" \\ \\x"}}},
        {"double quotes keep spaces and hash", R"(A="  a # b  " # note)", {{"A", "  a # b  "}}},
        {"quoted value spans lines",
         "A=\"one\ntwo\"\nB='three\nfour'\nC=5\n",
         {{"A", "one\ntwo"}, {"B", "three\nfour"}, {"C", "5"}}},
        {"equals inside value",
         "URL=postgres://u:p@h/db?sslmode=disable&x=1\n",
         {{"URL", "postgres://u:p@h/db?sslmode=disable&x=1"}}},
        {"later duplicate wins", "A=1\nB=x\nA=2\n", {{"A", "2"}, {"B", "x"}}},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "A=1\n",
         {{"A", "1"}}},
        {"malformed lines skipped, others kept",
         "JUSTTEXT\n=novalue\nBAD KEY=1\nA=1\nB$=2\nC=3\n",
         {{"A", "1"}, {"C", "3"}}},
        {"unterminated quote costs one line",
         "A=\"open\nB=2\nC='open\nD=4\n",
         {{"B", "2"}, {"D", "4"}}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDotEnv(c.content), c.want);
    }
}

// Tests that change the environment must use variables listed in kKeys, or their values leak into
// later tests.
class LoadDotEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing a file.
        path_ = std::filesystem::temp_directory_path() /
                ("wgk-dotenv-" + std::to_string(::getpid()) + ".env");
        // Clears values inherited from the shell, which would otherwise win over the file.
        for (const char* k : kKeys) ::unsetenv(k);
    }
    void TearDown() override {
        // Removing a file that was never written is not an error, so tests may skip write().
        std::filesystem::remove(path_);
        for (const char* k : kKeys) ::unsetenv(k);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // loadDotEnv() opens it. Binary mode keeps line ends as given.
    void write(std::string_view content) { std::ofstream(path_, std::ios::binary) << content; }

    static constexpr const char* kKeys[] = {"WGK_DOTENV_NEW", "WGK_DOTENV_SET", "WGK_DOTENV_EMPTY"};
    std::filesystem::path path_;
};

TEST_F(LoadDotEnvTest, FillsOnlyUnsetKeys) {
    ::setenv("WGK_DOTENV_SET", "from-env", 1);
    ::setenv("WGK_DOTENV_EMPTY", "", 1);
    // The file offers a value for all three keys, so the two that differ afterwards show that the
    // environment won.
    write("WGK_DOTENV_NEW=from-file\nWGK_DOTENV_SET=from-file\nWGK_DOTENV_EMPTY=from-file\n");
    loadDotEnv(path_.string());
    EXPECT_STREQ(std::getenv("WGK_DOTENV_NEW"), "from-file");
    EXPECT_STREQ(std::getenv("WGK_DOTENV_SET"), "from-env");
    // Present but empty still counts as present.
    EXPECT_STREQ(std::getenv("WGK_DOTENV_EMPTY"), "");
}

TEST_F(LoadDotEnvTest, LaterEntryOfTheFileWins) {
    // Guards the order of work in loadDotEnv(): merging must come before setting, or "first" would
    // stay.
    write("WGK_DOTENV_NEW=first\nWGK_DOTENV_NEW=second\n");
    loadDotEnv(path_.string());
    EXPECT_STREQ(std::getenv("WGK_DOTENV_NEW"), "second");
}

TEST_F(LoadDotEnvTest, MissingOrUnreadableFileIsIgnored) {
    loadDotEnv(path_.string() + ".missing");
    // Opening a directory may succeed and only the read fail, so this can reach a different exit
    // than the missing file does.
    loadDotEnv(std::filesystem::temp_directory_path().string());  // a directory
    EXPECT_EQ(std::getenv("WGK_DOTENV_NEW"), nullptr);
}

}  // namespace
}  // namespace wgk::config
