/*
 * Plays the identity service from memory, keeping accounts and sessions for as long as the object
 * lives. Requests come in through the FakeIdentity fallback, and State::handle answers them one at
 * a time under a mutex; nullopt hands a request back to the transport for its 404. Sign-in issues
 * a token in a Set-Cookie header, and later requests must present it as a Bearer token, which
 * bySession turns into an account. The order within handle matters: public routes come first, then
 * the session check, the user's own routes, the role check and the account management.
 */
#include "support/fake_veyra.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/hex.hpp"

namespace wgk::testing {

namespace {

namespace json = boost::json;

struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string email;
    std::string password;
    std::string role;
    std::string createdAt;  // RFC 3339
    // Base32 text. Login consults this secret only while totpEnabled is set.
    std::string totpSecret;
    // Issued by the enable route and moved to totpSecret once a code proves that the user has
    // stored it. Login ignores it until then.
    std::string pendingSecret;
    bool totpEnabled = false;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Falls back to std::random_device when OpenSSL reports failure, so callers always get n bytes.
std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        std::random_device rd;
        for (auto& c : out) c = static_cast<char>(rd());
    }
    return out;
}

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Bits gather at the low end of buffer, and bits counts those not yet written. Older bits are left
// in place, since the mask with 31 ignores them and unsigned shifts drop them off the top. The
// byte 0x66 gives 01100 (12, "M"), then the rest 110 is filled up to 11000 (24, "Y").
std::string base32(std::string_view bytes) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += kBase32[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // The last group is filled with zero bits on the right, and no "=" padding is written. Twenty
    // bytes are 160 bits, exactly 32 characters, so this step is not reached for them.
    if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
    return out;
}

// Reverses base32() and accepts lower case. "MY" gives 12 and 24, ten bits 0110011000; the top
// eight are 0x66 and the two filler bits are dropped at the end.
std::string unbase32(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const auto at =
            kBase32.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (at == std::string_view::npos) continue;  // spaces, padding
        buffer = (buffer << 5) | static_cast<unsigned>(at);
        bits += 5;
        // One check is enough: at most 7 bits are left over, so adding 5 gives no more than 12,
        // which is less than two bytes.
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    return out;
}

// gmtime_r yields UTC, which is what makes the literal "Z" in the format correct.
std::string nowRFC3339() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 32> buf{};
    std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf.data();
}

FakeAnswer jsonReply(unsigned status, const json::value& body) {
    return jsonAnswer(status, json::serialize(body));
}

FakeAnswer refuse(unsigned status, std::string_view message) {
    return jsonReply(status, json::object{{"error", message}});
}

// The view a user gets of their own account. It tells whether two-factor is on but leaves out the
// password and both secrets.
json::object publicUser(const Account& a) {
    return {{"id", a.id},
            {"username", a.username},
            {"email", a.email},
            {"role", a.role},
            {"totp_enabled", a.totpEnabled}};
}

// The administrators' view: it has the creation time in place of the two-factor flag, and no
// password or secrets either.
json::object managedUser(const Account& a) {
    return {{"id", a.id},
            {"username", a.username},
            {"email", a.email},
            {"role", a.role},
            {"created_at", a.createdAt}};
}

// A missing key and a value that is not a string both read as "", so callers cannot tell them from
// an empty string.
std::string member(const json::object& o, std::string_view key) {
    if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return {};
}

// Accepts the codes of the previous, current and next step to allow for clock drift. At second
// 1000 it tries 970, 1000 and 1030, which are steps 32, 33 and 34. An empty secret matches
// nothing, so a code cannot be confirmed before a secret was issued.
bool validCode(const std::string& secret, std::string_view code) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const int step : {-1, 0, 1}) {
        if (!secret.empty() && FakeVeyra::totpCode(secret, now + step * 30) == code) return true;
    }
    return false;
}

}  // namespace

// All members are guarded by mu, which handle() takes once for the whole request. The helpers do
// not lock, so they may be called only with it held; locking again would deadlock.
struct FakeVeyra::State {
    std::mutex mu;
    std::vector<Account> accounts;
    std::vector<std::pair<std::string, std::int64_t>> sessions;  // token, account id
    std::int64_t nextId = 1;

    // The pointer leads into the vector and is good only until an account is added or erased.
    Account* byId(std::int64_t id) {
        for (auto& a : accounts) {
            if (a.id == id) return &a;
        }
        return nullptr;
    }

    // Reads only the Authorization header; a session cookie sent directly to this service does not
    // count. The 7 is the length of "Bearer ".
    Account* bySession(const FakeRequest& req) {
        const std::string auth = req.header("Authorization");
        if (!auth.starts_with("Bearer ")) return nullptr;
        const std::string token = auth.substr(7);
        for (const auto& [t, id] : sessions) {
            if (t == token) return byId(id);
        }
        return nullptr;
    }

    // Adds a session without ending earlier ones, so an account may be signed in several times.
    // The token is 24 random bytes written as 48 hex digits.
    FakeAnswer signedIn(unsigned status, const Account& a) {
        std::string token = base::hexEncode(randomBytes(24));
        sessions.emplace_back(token, a.id);
        auto reply = jsonReply(status, json::object{{"user", publicUser(a)}});
        reply.headers.emplace_back("Set-Cookie",
                                   "auth_session=" + token + "; Path=/; HttpOnly; SameSite=Lax");
        return reply;
    }

    // Returns the refusal, or nullopt when the values are acceptable. The account with the id
    // except is left out of the duplicate check, so an update does not clash with itself; 0 leaves
    // out none, since ids start at 1. Names and addresses are compared without regard to case.
    std::optional<FakeAnswer> validateNew(const std::string& username,
                                          const std::string& email,
                                          const std::string& password,
                                          std::int64_t except) {
        if (username.empty() || email.find('@') == std::string::npos || password.size() < 8) {
            return refuse(400,
                          "username, a valid email and a password of 8 characters are required");
        }
        for (const auto& a : accounts) {
            if (a.id == except) continue;
            if (lower(a.username) == lower(username)) return refuse(409, "username already taken");
            if (lower(a.email) == lower(email)) return refuse(409, "email already registered");
        }
        return std::nullopt;
    }

    std::optional<FakeAnswer> handle(const FakeRequest& req) {
        std::lock_guard lock(mu);
        // Without a "?" find returns npos, and substr then takes the whole target.
        const std::string path = req.target.substr(0, req.target.find('?'));
        json::object body;
        if (!req.body.empty()) {
            boost::system::error_code ec;
            auto parsed = json::parse(req.body, ec);
            // Parsed before any routing, so a malformed body gets 400 on whichever route it is
            // sent to, even without a session. An empty body is accepted and leaves the object
            // empty.
            if (ec || !parsed.is_object()) return refuse(400, "invalid JSON");
            body = std::move(parsed.as_object());
        }
        const std::string& m = req.method;

        if (m == "GET" && path == "/api/setup-status") {
            return jsonReply(200, json::object{{"setup_required", accounts.empty()}});
        }
        if (m == "POST" && path == "/api/register") {
            // Open only while there are no accounts; this first one becomes the superadmin, and
            // further ones come from the admin route.
            if (!accounts.empty()) return refuse(409, "setup already completed");
            Account a;
            a.id = nextId++;
            a.username = member(body, "username");
            a.email = member(body, "email");
            a.password = member(body, "password");
            a.role = "superadmin";
            a.createdAt = nowRFC3339();
            // The id is already taken at this point, so a refused registration leaves a gap in the
            // numbering; ids are not reused.
            if (auto bad = validateNew(a.username, a.email, a.password, 0)) return bad;
            accounts.push_back(a);
            return signedIn(201, accounts.back());
        }
        if (m == "POST" && path == "/api/login") {
            const std::string who = lower(member(body, "username_or_email"));
            Account* found = nullptr;
            for (auto& a : accounts) {
                if (lower(a.username) == who || lower(a.email) == who) found = &a;
            }
            // An unknown name and a wrong password get the same answer.
            if (!found || found->password != member(body, "password")) {
                return refuse(401, "invalid credentials");
            }
            if (found->totpEnabled) {
                // Asked for only after the password has matched. A missing and a wrong code differ
                // in their message, but both set totp_required so that the client can prompt for a
                // code.
                const std::string code = member(body, "totp_token");
                if (code.empty()) {
                    return jsonReply(401,
                                     json::object{{"error", "two-factor code required"},
                                                  {"totp_required", true}});
                }
                if (!validCode(found->totpSecret, code)) {
                    return jsonReply(401,
                                     json::object{{"error", "invalid two-factor code"},
                                                  {"totp_required", true}});
                }
            }
            return signedIn(200, *found);
        }

        // May be null. Logout comes before the check for that, so it answers 200 and clears the
        // cookie even when the session is already gone.
        Account* me = bySession(req);
        if (m == "POST" && path == "/api/logout") {
            const std::string auth = req.header("Authorization");
            std::erase_if(sessions, [&](const auto& s) { return "Bearer " + s.first == auth; });
            auto reply = jsonReply(200, json::object{{"ok", true}});
            reply.headers.emplace_back("Set-Cookie", "auth_session=; Path=/; Max-Age=0; HttpOnly");
            return reply;
        }
        // Without a session, unknown paths under /api/ also get 401; anything else falls through
        // to the transport's 404.
        if (!me) {
            if (path.starts_with("/api/")) return refuse(401, "unauthorized");
            return std::nullopt;
        }
        if (m == "GET" && path == "/api/me") {
            return jsonReply(200, json::object{{"user", publicUser(*me)}});
        }
        if (m == "POST" && path == "/api/totp/enable") {
            if (me->totpEnabled) return refuse(409, "two-factor authentication is already enabled");
            // Only a pending secret: two-factor stays off until the verify route accepts a code.
            // Calling this again replaces it, and codes of the former secret no longer confirm.
            me->pendingSecret = base32(randomBytes(20));
            const std::string uri = "otpauth://totp/Wgkonni:" + me->username +
                                    "?secret=" + me->pendingSecret + "&issuer=Wgkonni";
            return jsonReply(
                200,
                json::object{
                    {"secret", me->pendingSecret}, {"otpauth_url", uri}, {"enabled", false}});
        }
        if (m == "POST" && path == "/api/totp/verify") {
            // Fails too when no set-up is pending, because validCode rejects an empty secret.
            // Clearing pendingSecret below means one set-up can be confirmed only once.
            if (!validCode(me->pendingSecret, member(body, "token")))
                return refuse(400, "invalid code");
            me->totpSecret = me->pendingSecret;
            me->pendingSecret.clear();
            me->totpEnabled = true;
            return jsonReply(200, json::object{{"ok", true}});
        }
        if (m == "POST" && path == "/api/totp/disable") {
            // Turning two-factor off takes a current code, not just a session.
            if (!me->totpEnabled || !validCode(me->totpSecret, member(body, "token"))) {
                return refuse(400, "invalid code");
            }
            me->totpEnabled = false;
            me->totpSecret.clear();
            return jsonReply(200, json::object{{"ok", true}});
        }

        if (!path.starts_with("/api/admin/users")) return std::nullopt;
        // Checked before the id is looked at, so an ordinary user gets 403 whether or not the
        // target exists.
        if (me->role != "admin" && me->role != "superadmin") return refuse(403, "forbidden");
        if (m == "GET" && path == "/api/admin/users") {
            json::array users;
            for (const auto& a : accounts) users.push_back(managedUser(a));
            return jsonReply(200, json::object{{"users", users}});
        }
        if (m == "POST" && path == "/api/admin/users") {
            const std::string role = member(body, "role");
            Account a;
            a.id = nextId++;
            a.username = member(body, "username");
            a.email = member(body, "email");
            a.password = member(body, "password");
            a.role = role.empty() ? "user" : role;
            a.createdAt = nowRFC3339();
            if (auto bad = validateNew(a.username, a.email, a.password, 0)) return bad;
            accounts.push_back(a);
            return jsonReply(201, json::object{{"user", managedUser(accounts.back())}});
        }
        const std::string idText = path.substr(std::string_view("/api/admin/users/").size());
        std::int64_t id = 0;
        try {
            // Throws for text that does not begin with a number as well as for one beyond 64 bits;
            // both become a 400.
            id = std::stoll(idText);
        } catch (...) {
            return refuse(400, "invalid id");
        }
        Account* target = byId(id);
        if (!target) return refuse(404, "user not found");
        if (m == "PUT") {
            // Changes are made to a copy, so a refused update leaves the stored account as it was.
            // An absent or empty username, email or password keeps its old value.
            Account next = *target;
            if (auto v = member(body, "username"); !v.empty()) next.username = v;
            if (auto v = member(body, "email"); !v.empty()) next.email = v;
            if (auto v = member(body, "password"); !v.empty()) next.password = v;
            if (body.contains("role")) next.role = member(body, "role");
            if (auto bad = validateNew(next.username, next.email, next.password, next.id))
                return bad;
            *target = next;
            return jsonReply(200, json::object{{"ok", true}});
        }
        if (m == "DELETE") {
            if (target->id == me->id) return refuse(400, "you cannot delete your own account");
            // Sessions go together with the account, so its tokens stop working at once. Both
            // calls compare with the local id because target points into the vector that the
            // second one rearranges.
            std::erase_if(sessions, [&](const auto& s) { return s.second == id; });
            std::erase_if(accounts, [&](const Account& a) { return a.id == id; });
            return jsonReply(200, json::object{{"ok", true}});
        }
        return std::nullopt;
    }
};

// The handler holds its own share of the state, so the state lives on while a request is still
// being handled on the transport's thread.
FakeVeyra::FakeVeyra() : state_(std::make_shared<State>()) {
    identity_.fallback([state = state_](const FakeRequest& req) { return state->handle(req); });
}

// Detaches the handler first, so requests that arrive during teardown get the transport's plain
// 404.
FakeVeyra::~FakeVeyra() {
    identity_.fallback(nullptr);
}

std::string FakeVeyra::url() const {
    return identity_.url();
}

std::string FakeVeyra::totpCode(std::string_view base32Secret, std::int64_t unixSeconds) {
    const std::string key = unbase32(base32Secret);
    // The number of whole 30-second steps since the epoch; second 59 is step 1. The loop below
    // writes it as eight bytes, most significant first, as HOTP requires.
    auto counter = static_cast<std::uint64_t>(unixSeconds / 30);
    std::array<unsigned char, 8> msg{};
    for (int i = 7; i >= 0; --i) {
        msg[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned macLen = 0;
    HMAC(EVP_sha1(),
         key.data(),
         static_cast<int>(key.size()),
         msg.data(),
         msg.size(),
         mac.data(),
         &macLen);
    // HOTP's dynamic truncation: the low four bits of the last byte choose where to read four
    // bytes. The offset is at most 15, so the read ends by index 18 of SHA-1's 20 bytes. Masking
    // with 0x7f clears the top bit and leaves a 31-bit number.
    const unsigned offset = mac[macLen - 1] & 0x0f;
    const std::uint32_t binary = ((mac[offset] & 0x7fU) << 24) | (mac[offset + 1] << 16) |
                                 (mac[offset + 2] << 8) | mac[offset + 3];
    std::array<char, 8> out{};
    // Leading zeros are part of the code: a remainder of 42 becomes "000042".
    std::snprintf(out.data(), out.size(), "%06u", binary % 1000000U);
    return out.data();
}

}  // namespace wgk::testing
