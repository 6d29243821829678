#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace wgk::http {

/// Method-and-path routing: `{name}` matches one non-empty segment, a path ending in "/" matches
/// itself and everything below it, the most specific pattern wins, and unclean paths are
/// redirected to their clean form.
class Router {
public:
    /// `pattern` is "METHOD /path" or "/path" (any method). Throws on a malformed pattern:
    /// the table is fixed at start-up, so a bad one is a bug.
    void handle(std::string_view pattern, Handler handler);

    /// The handler for the request with its path values set, or a redirect.
    asio::awaitable<Response> serve(Request& req) const;

    /// The registered patterns in table order ("GET /x" or "/x"); a request's route index
    /// points into it.
    std::vector<std::string> patterns() const;

    /// What `serve` would do, for tests: the matched pattern or the redirect target.
    struct Match {
        const Handler* handler = nullptr;
        int index = -1;                // of the route in the table
        std::string_view routeMethod;  // of the matched pattern; empty for any method
        std::string_view routePath;
        /// The matched pattern as registered ("GET /x" or "/x").
        std::string pattern() const {
            return routeMethod.empty() ? std::string(routePath)
                                       : std::string(routeMethod) + " " + std::string(routePath);
        }
        std::vector<std::pair<std::string, std::string>> values;
        std::optional<std::string> redirect;
    };
    Match match(std::string_view method, std::string_view path, std::string_view rawQuery) const;

private:
    struct Segment {
        enum class Kind { kLiteral, kWildcard };
        Kind kind;
        std::string text;  // the literal, or the wildcard's name
    };
    struct Route {
        std::string method;  // empty: any method
        std::string path;
        std::string pattern;  // as registered
        std::vector<Segment> segments;
        bool subtree = false;  // the path ends in "/"
        Handler handler;
    };

    const Route* best(std::string_view method,
                      const std::vector<std::string>& segments,
                      bool trailingSlash,
                      std::vector<std::pair<std::string, std::string>>* values) const;
    bool hasSubtree(std::string_view method, std::string_view path) const;

    std::vector<Route> routes_;
    // Routes of one method and only literal segments, by path, in table order: most requests
    // name one exactly and are found without splitting their path.
    std::map<std::string, std::vector<std::size_t>, std::less<>> exact_;
};

/// The path with empty, "." and ".." segments resolved, keeping a trailing slash.
std::string cleanPath(std::string_view path);

/// Whether cleanPath would return the path as it is: rooted, with no empty, "." or ".." segment
/// and a trailing slash only after a segment.
bool isCleanPath(std::string_view path);

}  // namespace wgk::http
