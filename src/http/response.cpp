/*
 * Builds the plain-text and redirect replies, which Router::serve uses for unmatched and
 * redirected requests.
 */
#include "http/response.hpp"

namespace wgk::http {

Response textResponse(unsigned status, std::string_view body) {
    Response res;
    res.status = status;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.body.assign(body).push_back('\n');
    return res;
}

// Works in one pass, so the ampersands it inserts are not escaped again: "a&b" becomes "a&amp;b".
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Methods other than GET and HEAD, such as POST, get the status and Location with an empty body.
Response redirectResponse(std::string_view method, std::string_view location) {
    Response res;
    res.status = 301;
    res.headers.set("Location", location);
    if (method == "GET" || method == "HEAD") {
        res.headers.set("Content-Type", "text/html; charset=utf-8");
        // The location sits in a quoted attribute, so a quote inside it must not end the attribute
        // early.
        res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return res;
}

}  // namespace wgk::http
