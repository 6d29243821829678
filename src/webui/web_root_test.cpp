/*
 * Checks lookups in a hand-made file table, then that the files packaged by the build contain an
 * index page.
 */
#include "webui/web_root.hpp"

#include <gtest/gtest.h>

namespace wgk::webui {
namespace {

TEST(WebRoot, FindsPackagedFilesBelowItsFolderOnly) {
    const std::vector<EmbeddedFile> files = {
        {"web/assets/app.js", "js"},
        {"web/index.html", "<html>"},
        {"webby/index.html", "other"},
    };
    auto root = WebRoot::open("web", files);
    ASSERT_TRUE(root.has_value());
    ASSERT_NE(root->find("index.html"), nullptr);
    EXPECT_EQ(root->find("index.html")->data, "<html>");
    EXPECT_NE(root->find("assets/app.js"), nullptr);
    // "assets" exists only as part of a longer path, so it is a folder and not a file.
    EXPECT_EQ(root->find("assets"), nullptr);
    EXPECT_EQ(root->find("../webby/index.html"), nullptr);

    // The temporary table lives just for this call, which is enough here because a failed open
    // returns no root to point at it.
    auto missing = WebRoot::open("web", {{"webby/index.html", "x"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "open web: file does not exist");
}

TEST(WebRoot, TheBuildPackagesTheIndexPage) {
    auto root = WebRoot::open("web");
    ASSERT_TRUE(root.has_value());
    const auto* index = root->find("index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_NE(index->data.find("<html"), std::string_view::npos);
}

}  // namespace
}  // namespace wgk::webui
