#include "app/openapi.hpp"

#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/server.hpp"
#include "auth/tessary_store.hpp"
#include "coreconfig/store.hpp"
#include "sync/sync_routes.hpp"

namespace wgk::app {
namespace {

namespace json = boost::json;

const json::value& documentValue() {
    static const json::value doc = json::parse(openApiDocument());
    return doc;
}

const json::object& document() {
    return documentValue().as_object();
}

// The server's real route tables: every handler bound, none ever called, so no database is
// needed. A metrics token is set so that the main port registers GET /metrics too.
struct Tables {
    Tables() {
        server.auth = auth::newAuthService(server.db, {.disabled = true});
        server.coreConfig = std::make_unique<coreconfig::Store>(coreconfig::Info{});
        server.syncRoutes = std::make_unique<sync::SyncRoutes>(server.db);
        auto root = webui::WebRoot::open("web", files);
        if (!root) throw std::runtime_error(root.error().message());
        webRoot = std::make_unique<webui::WebRoot>(*root);
        server.registerRoutes(main, *webRoot);
        server.registerMetricsRoutes(metrics);
    }

    store::DB db{nullptr};
    Server server{db, "secret", {}, "metrics-token", api::DataRoutes(db)};
    std::vector<webui::EmbeddedFile> files{{"web/index.html", "<!doctype html>"}};
    std::unique_ptr<webui::WebRoot> webRoot;
    http::Router main, metrics;
};

struct Operation {
    std::string method;  // upper case
    std::string path;    // the document's template
    std::string route;   // "x-route": the subtree pattern that serves it, if not its own
};

std::vector<Operation> documentedOperations() {
    static const std::set<std::string> kMethods = {
        "get", "put", "post", "delete", "options", "head", "patch", "trace"};
    std::vector<Operation> out;
    for (const auto& [path, item] : document().at("paths").as_object()) {
        for (const auto& [method, op] : item.as_object()) {
            if (!kMethods.contains(std::string(method))) continue;
            Operation o;
            for (const char c : method) o.method.push_back(static_cast<char>(std::toupper(c)));
            o.path = std::string(path);
            if (const auto* r = op.as_object().if_contains("x-route")) {
                o.route = std::string(r->as_string());
            }
            out.push_back(std::move(o));
        }
    }
    return out;
}

// A concrete request path for a template: each {name} becomes a sample segment.
std::string samplePath(const std::string& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '{') {
            i = path.find('}', i);
            out += "sample-1";
        } else {
            out.push_back(path[i]);
        }
    }
    return out;
}

TEST(OpenApiDocument, DescribesEveryRouteOfBothListeners) {
    Tables t;
    const auto ops = documentedOperations();
    std::set<std::string> exact, subtrees;
    for (const auto& o : ops) {
        if (o.route.empty()) {
            exact.insert(o.method + " " + o.path);
        } else {
            subtrees.insert(o.route);
        }
    }
    for (const http::Router* router : {&t.main, &t.metrics}) {
        for (const auto& pattern : router->patterns()) {
            SCOPED_TRACE(pattern);
            // "METHOD /a/{x}": the router's wildcards are written as the document's templates.
            // A pattern without a method ends in "/" and serves a subtree, which the document
            // lists as the operations it dispatches to.
            if (pattern.front() == '/') {
                EXPECT_TRUE(subtrees.contains(pattern)) << "no operation names x-route " << pattern;
            } else {
                EXPECT_TRUE(exact.contains(pattern)) << "not in the document";
            }
        }
    }
}

TEST(OpenApiDocument, NamesOnlyOperationsThatTheRouterServes) {
    Tables t;
    for (const auto& o : documentedOperations()) {
        SCOPED_TRACE(o.method + " " + o.path);
        const auto m = t.main.match(o.method, samplePath(o.path), "");
        ASSERT_FALSE(m.redirect) << "redirected to " << *m.redirect;
        ASSERT_NE(m.handler, nullptr);
        EXPECT_EQ(m.pattern(), o.route.empty() ? o.method + " " + o.path : o.route);
        // Each template parameter is declared, as a required path parameter.
        std::set<std::string> declared;
        const auto& item = document().at("paths").at(o.path).as_object();
        std::string lower;
        for (const char c : o.method) lower.push_back(static_cast<char>(std::tolower(c)));
        for (const auto* params : {item.if_contains("parameters"),
                                   item.at(lower).as_object().if_contains("parameters")}) {
            if (params == nullptr) continue;
            for (const auto& p : params->as_array()) {
                if (p.at("in") == "path" && p.at("required") == true) {
                    declared.insert(std::string(p.at("name").as_string()));
                }
            }
        }
        std::set<std::string> templated;
        for (auto open = o.path.find('{'); open != std::string::npos;
             open = o.path.find('{', open + 1)) {
            templated.insert(o.path.substr(open + 1, o.path.find('}', open) - open - 1));
        }
        EXPECT_EQ(declared, templated);
    }
}

TEST(OpenApiDocument, CarriesTheBuildVersion) {
    EXPECT_EQ(document().at("openapi"), "3.1.0");
    EXPECT_EQ(document().at("info").at("version"), buildVersion());
}

// Every local reference resolves, so a validator never meets a dangling one at run time.
TEST(OpenApiDocument, EveryReferenceResolves) {
    std::vector<std::string> missing;
    auto walk = [&](auto&& self, const json::value& v) -> void {
        if (const auto* o = v.if_object()) {
            if (const auto* r = o->if_contains("$ref")) {
                const std::string target(r->as_string());
                boost::system::error_code ec;
                if (target.rfind("#/", 0) != 0 ||
                    documentValue().find_pointer(target.substr(1), ec) == nullptr) {
                    missing.push_back(target);
                }
            }
            for (const auto& [k, child] : *o) self(self, child);
        } else if (const auto* a = v.if_array()) {
            for (const auto& child : *a) self(self, child);
        }
    };
    walk(walk, documentValue());
    EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace
}  // namespace wgk::app
