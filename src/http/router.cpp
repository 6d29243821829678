/*
 * Picks a handler for a method and path from a table that handle fills. match first tries exact_
 * for literal patterns, then redirects unclean paths, then lets best compare the routes, and last
 * redirects to a slash form that names a subtree. serve turns the result into a redirect, a 404 or
 * a handler call with the path values and route set on the request. Handler pointers, routePath
 * and the request's route pattern refer into routes_, so a handle call that grows the table may
 * leave them dangling.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace wgk::http {

namespace {

// Splits "/a/b/" into {"a", "b"}; empty segments cannot occur in a clean path.
std::vector<std::string> splitPath(std::string_view path, bool unescapeSegments) {
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i < path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > i) {
            const auto seg = path.substr(i, slash - i);
            // Decoding after the split keeps "L%2F1" one segment, "L/1".
            out.push_back(unescapeSegments ? unescape(seg, false) : std::string(seg));
        }
        i = slash + 1;
    }
    return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> stack;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        auto end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const auto seg = path.substr(i, end - i);
        if (seg == "..") {
            // At the root there is nothing to pop, so "/../health" becomes "/health".
            if (!stack.empty()) stack.pop_back();
        } else if (!seg.empty() && seg != ".") {
            stack.push_back(seg);
        }
        i = end;
    }
    std::string out;
    for (const auto seg : stack) {
        out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) return "/";
    // Only a final slash in the input is kept: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
    if (path.back() == '/') out.push_back('/');
    return out;
}

bool isCleanPath(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (p == "/") return true;
    std::string_view rest = p.substr(1);
    // Removes one slash only, so "/a//" leaves "a/", whose empty last segment fails below.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    while (true) {
        const auto slash = rest.find('/');
        const auto seg = rest.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

void Router::handle(std::string_view pattern, Handler handler) {
    Route r;
    r.pattern = std::string(pattern);
    if (const auto space = pattern.find(' '); space != std::string_view::npos) {
        r.method = std::string(pattern.substr(0, space));
        pattern = pattern.substr(space + 1);
    }
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("router: pattern path must start with /");
    }
    r.path = std::string(pattern);
    // The path "/" becomes a subtree with no segments, so any path with a segment matches it, at
    // rank 0 throughout.
    r.subtree = pattern.back() == '/';
    for (auto& seg : splitPath(pattern, false)) {
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
            r.segments.push_back({Segment::Kind::kWildcard, seg.substr(1, seg.size() - 2)});
        } else {
            r.segments.push_back({Segment::Kind::kLiteral, std::move(seg)});
        }
    }
    r.handler = std::move(handler);
    // The shortcut has to agree with best. A pattern without a method stays out because a wildcard
    // route with a method beats it, and one with "%" because best compares literals with decoded
    // segments.
    const bool literal = !r.method.empty() && !r.subtree && isCleanPath(r.path) &&
                         r.path.find('%') == std::string::npos &&
                         std::all_of(r.segments.begin(), r.segments.end(), [](const Segment& seg) {
                             return seg.kind == Segment::Kind::kLiteral;
                         });
    if (literal) exact_[r.path].push_back(routes_.size());
    routes_.push_back(std::move(r));
}

// A candidate must match first; specificity then decides among the matches, and values is filled
// from the winner alone.
const Router::Route* Router::best(std::string_view method,
                                  const std::vector<std::string>& segments,
                                  bool trailingSlash,
                                  std::vector<std::pair<std::string, std::string>>* values) const {
    // Rank of a route at a request position: literal 2, wildcard 1, subtree rest 0.
    auto rankAt = [](const Route& r, std::size_t i) {
        if (i >= r.segments.size()) return 0;
        return r.segments[i].kind == Segment::Kind::kLiteral ? 2 : 1;
    };
    auto matches = [&](const Route& r) {
        const auto n = r.segments.size();
        if (r.subtree) {
            // "/api/items/" covers "/api/items/x" and itself, but not "/api/items", which has as
            // many segments and no slash.
            if (segments.size() < n || (segments.size() == n && !trailingSlash)) return false;
        } else if (segments.size() != n || trailingSlash) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto& seg = r.segments[i];
            if (seg.kind == Segment::Kind::kLiteral && seg.text != segments[i]) return false;
        }
        return true;
    };
    auto moreSpecific = [&](const Route& a, const Route& b) {
        // The leftmost difference decides: for "/a/b/c", "/a/b/" beats "/a/{x}/c", since literal 2
        // outranks wildcard 1 at the second segment.
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const int ra = rankAt(a, i);
            const int rb = rankAt(b, i);
            if (ra != rb) return ra > rb;
        }
        return !a.subtree && b.subtree;
    };

    const Route* found = nullptr;
    // Patterns naming a method go first, and a hit there ends the search, so "GET /" beats a
    // longer pattern without a method.
    for (const bool withMethod : {true, false}) {
        for (const auto& r : routes_) {
            const bool methodOk =
                withMethod ? (!r.method.empty() &&
                              (r.method == method || (r.method == "GET" && method == "HEAD")))
                           : r.method.empty();
            if (!methodOk || !matches(r)) continue;
            // The comparison is strict, so on a tie the earlier route stays.
            if (!found || moreSpecific(r, *found)) found = &r;
        }
        if (found) break;
    }
    if (found && values) {
        values->clear();
        for (std::size_t i = 0; i < found->segments.size(); ++i) {
            if (found->segments[i].kind == Segment::Kind::kWildcard) {
                values->emplace_back(found->segments[i].text, segments[i]);
            }
        }
    }
    return found;
}

bool Router::hasSubtree(std::string_view method, std::string_view path) const {
    for (const auto& r : routes_) {
        const bool methodOk =
            r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
        if (methodOk && r.subtree && r.path == path) return true;
    }
    return false;
}

Router::Match Router::match(std::string_view method,
                            std::string_view path,
                            std::string_view rawQuery) const {
    Match m;
    // A path equal to a literal pattern is clean and unescapes to itself, and nothing is more
    // specific than that pattern.
    if (const auto it = exact_.find(path); it != exact_.end()) {
        for (const std::size_t i : it->second) {
            const Route& r = routes_[i];
            // With no fitting method the search goes on below, where "POST /health" can still
            // reach "/".
            if (r.method == method || (r.method == "GET" && method == "HEAD")) {
                m.handler = &r.handler;
                m.index = static_cast<int>(i);
                m.routeMethod = r.method;
                m.routePath = r.path;
                return m;
            }
        }
    }
    auto withQuery = [&](std::string p) {
        if (!rawQuery.empty()) p.append("?").append(rawQuery);
        return p;
    };
    if (method != "CONNECT" && !isCleanPath(path)) {
        m.redirect = withQuery(cleanPath(path));
        return m;
    }
    const auto segments = splitPath(path, true);
    const bool trailingSlash = path.size() > 1 && path.back() == '/';
    // "/" has no segments, so it must count as slash-ended for the root subtree to match it.
    const Route* r = best(method, segments, trailingSlash || path == "/", &m.values);
    if (!r) return m;
    // A path that a subtree pattern covers only from above, while the same path with a slash
    // names a subtree pattern exactly, goes to that slash form.
    if (r->subtree && !trailingSlash && path != "/") {
        std::string slashed = std::string(path) + "/";
        if (hasSubtree(method, slashed)) {
            m.redirect = withQuery(std::move(slashed));
            return m;
        }
    }
    m.handler = &r->handler;
    m.index = static_cast<int>(r - routes_.data());
    m.routeMethod = r->method;
    m.routePath = r->path;
    return m;
}

std::vector<std::string> Router::patterns() const {
    std::vector<std::string> out;
    out.reserve(routes_.size());
    for (const auto& r : routes_) out.push_back(r.pattern);
    return out;
}

namespace {

// Holds the reply by value in its own frame, because the awaitable runs after serve has returned.
asio::awaitable<Response> ready(Response res) {
    co_return res;
}

}  // namespace

// Not a coroutine: a routed request runs in its handler's frame alone.
asio::awaitable<Response> Router::serve(Request& req) const {
    auto m = match(req.method(), req.path(), req.rawQuery());
    // A redirect comes without a handler, so it must be tested before the 404.
    if (m.redirect) return ready(redirectResponse(req.method(), *m.redirect));
    if (!m.handler) return ready(textResponse(404, "404 page not found"));
    req.setPathValues(std::move(m.values));
    req.setRoute(m.index, routes_[static_cast<std::size_t>(m.index)].path);
    // The handler may keep using req while suspended, so req must outlive the returned awaitable.
    return (*m.handler)(req);
}

}  // namespace wgk::http
