/*
 * Reads the session token out of a request's cookies, expires those cookies in a response, and
 * decides which address counts as the client's. The functions share no state and work only on what
 * they are handed. Forwarded hops count only when the socket peer is itself trusted; otherwise the
 * peer is the answer.
 */
#include "auth/session.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace wgk::auth {

namespace {

// Guards the legacy name, which goes into "Set-Cookie" unescaped: a separator such as ";" would
// end the name early.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isCookieValueByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string deletionCookie(std::string_view name, bool secure) {
    std::string c(name);
    c += "=; Path=/; Max-Age=0; HttpOnly";
    if (secure) c += "; Secure";
    c += "; SameSite=Lax";
    return c;
}

bool isTrusted(const std::vector<http::IpNetwork>& trusted, std::string_view address) {
    return std::any_of(trusted.begin(), trusted.end(), [&](const http::IpNetwork& n) {
        return n.contains(address);
    });
}

}  // namespace

std::string SessionToken(const http::Request& req) {
    for (const std::string_view line : req.headers().values("Cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const auto part = base::trimSpaceTab(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = part.find('=');
            if (eq == std::string_view::npos || part.substr(0, eq) != kSessionCookie) continue;
            std::string_view value = part.substr(eq + 1);
            // The size test keeps a lone quote from counting as a pair; it then fails the byte
            // check below.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            // A damaged value is skipped, as browsers and servers skip it.
            if (!std::all_of(value.begin(), value.end(), isCookieValueByte)) continue;
            // The first well-formed value wins, even an empty one, and later duplicates are not
            // read.
            return std::string(value);
        }
    }
    return {};
}

void ClearSessionCookies(http::Headers& headers, std::string_view legacyName, bool secure) {
    headers.add("Set-Cookie", deletionCookie(kSessionCookie, secure));
    if (!legacyName.empty() && legacyName != kSessionCookie &&
        std::all_of(legacyName.begin(), legacyName.end(), isTokenChar)) {
        headers.add("Set-Cookie", deletionCookie(legacyName, secure));
    }
}

std::vector<std::string> forwardedHops(const std::vector<std::string_view>& lines) {
    std::vector<std::string> hops;
    for (std::string_view line : lines) {
        while (true) {
            const auto comma = line.find(',');
            std::string piece = std::string(base::trimUnicodeSpace(line.substr(0, comma)));
            if (!piece.empty()) hops.push_back(std::move(piece));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return hops;
}

std::string clientAddressFor(const http::Request& req,
                             const std::vector<http::IpNetwork>& trusted) {
    const std::string& peer = req.remoteAddress();
    if (!http::canonicalAddress(peer) || !isTrusted(trusted, peer)) return peer;
    const auto hops = forwardedHops(req.headers().values("X-Forwarded-For"));
    if (hops.empty()) return peer;
    // Proxies append on the right, so the walk starts there. With hops A, B, C and only C trusted,
    // the result is B; A is not read, since the client could have written it.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        const auto canonical = http::canonicalAddress(*it);
        if (!canonical) return peer;
        if (!isTrusted(trusted, *it)) return *canonical;
    }
    // All hops parsed and were trusted, so the dereference holds and the farthest one is the
    // client.
    return *http::canonicalAddress(hops.front());
}

}  // namespace wgk::auth
