/*
 * Sends randomly damaged, oversized and pipelined requests to a running server and checks that
 * each gets well-formed replies or a timely close, and that the server survives. SeedMaker builds
 * valid requests, the mutators turn them into Probes, exchange() plays each probe on its own
 * connection, and problemWith() judges the bytes received against what the probe says is owed.
 * Hostile::run() builds a batch on one thread from a seeded Rng, lets several client threads send
 * it, and checks the server's health before the next batch. Failures carry the seed and probe
 * number.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_client.hpp"
#include "server_fixture.hpp"
#include "support/fake_identity.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Statuses = std::vector<unsigned>;

// Used when the environment variable is unset or empty, so that ordinary runs start from the same
// seed.
constexpr std::uint64_t kDefaultSeed = 20240611;
constexpr const char* kSeedVariable = "WGK_HOSTILE_SEED";
// SetUp creates the list, field and item with this same token, so the seeds that use it find them
// under the same identity.
constexpr const char* kToken = "hostile-device-token";
constexpr const char* kSession = "hostile-session";
// Clients speak from 127.0.0.2, 127.0.0.3, ...: the per-client limits see this many clients.
constexpr int kClients = 6;
// This limits the wait since the last progress, not the whole exchange: exchange() moves the
// deadline on when bytes flow. The texts in problemWith() spell out "5 s", so they have to change
// along with it.
constexpr auto kAnswerWithin = 5s;
// A request left incomplete on purpose is held this long before the client hangs up.
constexpr auto kHoldFor = 150ms;
// A mutated request may have lost its framing, so the server may rightly wait for more. After
// this much silence the client half-closes, and from then on the server must close in time.
constexpr auto kQuietFor = 400ms;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// The server's own fixed failure replies: a route that fails says so in its JSON envelope.
const std::set<std::string, std::less<>>& fixedServerErrors() {
    // A 500 whose error text is not in this list is reported as a failure, so a new fixed message
    // of the server has to be added here. std::less<> allows a lookup by string_view without
    // building a string.
    static const std::set<std::string, std::less<>> messages = {
        "Failed to fetch lists",
        "Failed to create list",
        "Failed to fetch list",
        "Failed to update list",
        "Failed to delete list",
        "Failed to fetch fields",
        "Failed to create field",
        "Failed to update field",
        "Failed to delete field",
        "Failed to fetch items",
        "Failed to fetch item values",
        "Failed to create item",
        "Failed to save item value",
        "Failed to update item",
        "Failed to delete item",
        "Failed to poll notifications",
        "Failed to fetch data",
        "Internal server error",
        "Sync failed",
        "Unable to reach the authentication service. Please try again shortly.",
        "authentication status unavailable",
        "internal error",
        "could not authenticate",
        "profile could not be loaded",
    };
    return messages;
}

// The single source of randomness for a run. It is passed by reference everywhere, because a copy
// would hand out the same numbers a second time.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    // Plain modulo on the engine's output: the engine's sequence is fixed by the standard, the
    // distributions' are not, and a seed must replay the same requests everywhere.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(gen_() % n); }
    // Both ends are included: between(5, 8) is 5 plus below(4), giving 5 to 8. lo must not be
    // larger than hi, except that hi one below lo gives a width of 0 and so returns lo.
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
    // below(100) gives 0 to 99, so chance(20) is true for the twenty values 0 to 19.
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::mt19937_64 gen_;
};

// Reads the seed from the environment. Base 0 accepts decimal, 0x for hexadecimal and a leading 0
// for octal. Text that is not entirely a number gives nullopt, which SetUp turns into a failure
// rather than a silent default.
std::optional<std::uint64_t> runSeed() {
    const char* text = std::getenv(kSeedVariable);
    if (!text || !*text) return kDefaultSeed;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would
    // otherwise be taken for an error.
    errno = 0;
    const auto v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return v;
}

// Bytes as a C string literal would show them, long runs cut out of the middle.
std::string printable(std::string_view bytes, std::size_t limit = 480) {
    std::string out;
    const auto put = [&out](std::string_view part) {
        for (const char ch : part) {
            // Where char is signed, a byte such as 0xff would be negative and come out with a row
            // of extra f digits.
            const auto c = static_cast<unsigned char>(ch);
            if (c == '\r') {
                out += "\\r";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\\' || c == '"') {
                out += '\\';
                out += ch;
            } else if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += ch;
            }
        }
    };
    if (bytes.size() <= limit) {
        put(bytes);
    } else {
        // The limit counts bytes before escaping. With the default 480, a message of 1000 bytes
        // shows its first 360 and last 120, and reports 520 bytes left out.
        put(bytes.substr(0, limit * 3 / 4));
        out += "\" ...(" + std::to_string(bytes.size() - limit) + " bytes)... \"";
        put(bytes.substr(bytes.size() - limit / 4));
    }
    return "\"" + out + "\"";
}

// --- Requests -------------------------------------------------------------------------------

struct Message {
    std::string method;
    std::string target;
    std::string version = "HTTP/1.1";
    Fields fields;  // all but the framing fields, which each probe writes itself
    std::string body;

    // The request line and fields, without framing fields and without the blank line.
    std::string head() const {
        std::string out = method + " " + target + " " + version + "\r\n";
        for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
        return out;
    }
    // As a well-behaved client sends it.
    std::string wire() const {
        std::string out = head();
        // A POST gets a length even when its body is empty, since the server could not tell
        // otherwise that nothing follows. A request without a body that is not a POST gets none.
        if (!body.empty() || method == "POST") {
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return out + "\r\n" + body;
    }
};

// A valid request of one of the main routes and the statuses it may get.
struct Seed {
    std::string route;
    Message message;
    Statuses ok;
};

// Uses the system clock because the value travels to the server as a timestamp; the steady clock
// used elsewhere has no relation to calendar time.
std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Produces valid requests whose ids are numbered by a counter, so that creations within a run do
// not collide. One maker therefore has to serve the whole run.
class SeedMaker {
public:
    // Has to match the switch in make(): cases 0 to 7 plus the default. With a larger number, the
    // extra values would all land in the default case.
    static constexpr std::size_t kRoutes = 9;
    // The cases that call json(). deepJson() edits a JSON object and cannot work with a route that
    // has no body.
    static constexpr std::size_t kBodyRoutes[] = {2, 3, 4, 6};

    Seed make(std::size_t route, Rng& rng) {
        const std::string n = std::to_string(++made_);
        // Recent enough that sync and polling return little, old enough to count as past.
        const std::string since = std::to_string(nowMillis() - 1000);
        Seed s;
        Message& m = s.message;
        m.fields = {{"Host", "hostile.test"}};
        const auto data = [&](const char* method, std::string target) {
            m.method = method;
            m.target = std::move(target);
            m.fields.emplace_back("Authorization", std::string("Bearer ") + kToken);
        };
        const auto json = [&](std::string body) {
            m.fields.emplace_back("Content-Type", "application/json");
            m.body = std::move(body);
        };
        switch (route) {
            case 0:
                m.method = "GET";
                m.target = "/health";
                s.ok = {200};
                break;
            case 1:
                data("GET", "/api/lists");
                s.ok = {200};
                break;
            case 2: {
                // The random part keeps a byte flip in one probe's id from taking the id of a
                // later list whose creation must succeed.
                char tag[20];
                std::snprintf(tag, sizeof tag, "%08zx", rng.below(1ull << 32));
                data("POST", "/api/lists");
                json(R"({"id":"hl-)" + n + "-" + tag + R"(","name":"List )" + n +
                     R"(","deviceId":"hostile"})");
                s.ok = {201};
                break;
            }
            case 3:
                // Writes to the item HI and the field HF, which SetUp creates. Without them this
                // valid request could not succeed.
                data("POST", "/api/items/values");
                json(R"({"id":"hv-)" + n + R"(","itemId":"HI","fieldId":"HF","value":"v )" + n +
                     R"(","updatedAt":)" + since + "}");
                s.ok = {200};
                break;
            case 4:
                data("POST", "/api/sync");
                json(R"({"lastSyncTimestamp":)" + since +
                     R"(,"deviceId":"hostile","lists":[{"id":"hs-)" + n + R"(","name":"S )" + n +
                     R"(","createdAt":)" + since + R"(,"updatedAt":)" + since + "}]}");
                s.ok = {200, 503};  // 503: all sync slots busy
                break;
            case 5:
                data("GET", "/api/notifications/poll?since=" + since);
                s.ok = {200};
                break;
            case 6:
                m.method = "POST";
                m.target = "/api/auth/login";
                json(R"({"identifier":"user)" + std::to_string(made_ % 40) +
                     R"(","password":"pw-)" + n + R"("})");
                // The fake identity service refuses every login, so 401 is the normal answer. The
                // identifiers repeat after 40 requests, and many attempts come from few addresses,
                // so a 429 for too many of them is just as acceptable.
                s.ok = {401, 429};
                break;
            case 7:
                m.method = "GET";
                m.target = "/web/data";
                m.fields.emplace_back("Cookie", std::string("auth_session=") + kSession);
                s.ok = {200};
                break;
            default: {
                static const char* const kRanges[] = {"bytes=0-99", "bytes=-64", "bytes=5-9,20-29"};
                m.method = "GET";
                m.target = "/";
                m.fields.emplace_back("Range", rng.pick(kRanges));
                s.ok = {200, 206};
                break;
            }
        }
        // Drops the query, whose timestamp would make each label different. Without a '?' find
        // returns npos, and substr then keeps the whole target.
        s.route = m.method + " " + m.target.substr(0, m.target.find('?'));
        return s;
    }

    Seed any(Rng& rng) { return make(rng.below(kRoutes), rng); }
    Seed withBody(Rng& rng) { return make(rng.pick(kBodyRoutes), rng); }

private:
    std::size_t made_ = 0;
};

// --- Probes ---------------------------------------------------------------------------------

enum class End {
    kAnswer,           // complete: answered or closed within kAnswerWithin
    kMaybeIncomplete,  // may have lost its framing: half-closed after kQuietFor of silence
    kHold,             // incomplete on purpose: held for kHoldFor, then the client hangs up
    kHalfClose,        // incomplete on purpose: the client half-closes; the server must close
};

struct Probe {
    // Position within the whole run rather than within the batch, so that together with the seed
    // it names one probe.
    std::size_t index = 0;
    std::string family;
    std::string route;
    std::string wire;
    End end = End::kAnswer;
    // The replies the server owes, in order, each with the statuses it may have (empty: any).
    std::vector<Statuses> owed;
    bool serverCloses = false;  // after its replies the server must close
};

// Leaves `owed` empty, which means that any well-formed reply passes, and so does a close without
// one. Callers that expect more fill it in afterwards.
Probe probeOf(const Seed& seed, std::string family, std::string wire, End end) {
    Probe p;
    p.family = std::move(family);
    p.route = seed.route;
    p.wire = std::move(wire);
    p.end = end;
    return p;
}

// Either way of leaving a request unfinished is equally likely: hanging up after a short hold, or
// half-closing and expecting the server to close.
End incompleteEnd(Rng& rng) {
    return rng.chance(50) ? End::kHold : End::kHalfClose;
}

// Draws 61 random characters and repeats them, so a value of a megabyte costs no more draws than a
// short one. For n = 100 the result is the pattern followed by its first 39 characters. The
// alphabet has no CR, LF or colon, so the text stays valid inside a header.
std::string filler(std::size_t n, Rng& rng) {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
    std::string pattern;
    for (int i = 0; i < 61; ++i) pattern += kChars[rng.below(kChars.size())];
    std::string out;
    out.reserve(n);
    while (out.size() < n) out.append(pattern, 0, std::min(pattern.size(), n - out.size()));
    return out;
}

// Cuts the body into chunks of up to 64 bytes, some with an extension after the size. "abc" in one
// chunk becomes "3\r\nabc\r\n", followed by "0\r\n\r\n". With `last` false that final part is
// missing and the body never ends.
std::string chunked(std::string_view body, Rng& rng, bool last = true) {
    std::string out;
    while (!body.empty()) {
        const std::size_t n = std::min(body.size(), rng.between(1, 64));
        char size[32];
        std::snprintf(size, sizeof size, "%zx", n);
        out += size;
        if (rng.chance(20)) out += ";ext=1";
        out += "\r\n";
        out.append(body.substr(0, n));
        out += "\r\n";
        body.remove_prefix(n);
    }
    return last ? out + "0\r\n\r\n" : out;
}

// Changes up to six bytes in place, either by flipping one bit or by putting in a random value.
// The size stays the same, but a hit in the length field or the blank line can leave the server
// waiting, hence the end that allows for lost framing.
Probe flipped(const Seed& seed, Rng& rng) {
    std::string wire = seed.message.wire();
    const std::size_t flips = rng.between(1, 6);
    for (std::size_t i = 0; i < flips; ++i) {
        auto& c = wire[rng.below(wire.size())];
        c = rng.chance(50) ? static_cast<char>(c ^ (1 << rng.below(8)))
                           : static_cast<char>(rng.below(256));
    }
    return probeOf(seed, "byte flips", std::move(wire), End::kMaybeIncomplete);
}

Probe truncated(const Seed& seed, Rng& rng) {
    std::string wire = seed.message.wire();
    // Keeps at least one byte and drops at least one, so the server gets something but never the
    // whole request.
    wire.resize(rng.between(1, wire.size() - 1));
    return probeOf(seed, "truncated", std::move(wire), incompleteEnd(rng));
}

// Starts of the string values of a JSON body (just after the opening quote).
std::vector<std::size_t> stringValueStarts(const std::string& body) {
    std::vector<std::size_t> out;
    // Looks for the three characters between a name and its string value. In {"id":"x"} they start
    // at 4, so the value starts at 7. This relies on bodies written without spaces, and values
    // that are not strings are passed over.
    for (auto at = body.find("\":\""); at != std::string::npos; at = body.find("\":\"", at + 1)) {
        out.push_back(at + 3);
    }
    return out;
}

// Puts `raw` into the target, a field name or value, or a string of the body (as is, or as
// the JSON escape `escaped`); returns where it went.
std::string insertSomewhere(Message& m, std::string_view raw, std::string_view escaped, Rng& rng) {
    // The caller's wire() works out Content-Length after the insertion, so the request stays
    // correctly framed and only its content is bad.
    const auto strings = stringValueStarts(m.body);
    // 0 has no case of its own and goes to the target. 3 and 4 end there too when the body has no
    // string value, so for requests without a body the target is picked three times out of five.
    switch (rng.below(5)) {
        case 1: {
            auto& value = m.fields[rng.below(m.fields.size())].second;
            value.insert(rng.below(value.size() + 1), raw);
            return "field value";
        }
        case 2: {
            auto& name = m.fields[rng.below(m.fields.size())].first;
            // The bytes land strictly inside the name, never at its edges. This needs names of at
            // least two characters, and the shortest in use is "Host".
            name.insert(rng.between(1, name.size() - 1), raw);
            return "field name";
        }
        case 3:
            if (strings.empty()) break;
            m.body.insert(strings[rng.below(strings.size())], raw);
            return "body";
        case 4:
            if (strings.empty()) break;
            m.body.insert(strings[rng.below(strings.size())], escaped);
            return "body escape";
        default:
            break;
    }
    // Starting at 1 keeps the leading slash in front, so the target still looks like a path. For
    // "/" alone the bytes go to the end.
    m.target.insert(rng.between(1, m.target.size()), raw);
    return "target";
}

Probe withNul(const Seed& seed, Rng& rng) {
    Message m = seed.message;
    const std::string nul(rng.between(1, 3), '\0');
    const std::string where = insertSomewhere(m, nul, "\\u0000", rng);
    Probe p = probeOf(seed, "NUL in " + where, m.wire(), End::kAnswer);
    // One entry that is itself empty: exactly one reply is owed, whatever its status. A silent
    // close would count as a failure, unlike with an empty `owed`.
    p.owed = {{}};
    return p;
}

Probe withBadUtf8(const Seed& seed, Rng& rng) {
    static const char* const kBytes[] = {
        "\xff",
        "\xfe\xfe",
        "\xc0\xaf",          // overlong "/"
        "\xe0\x80\xaf",      // overlong "/"
        "\xed\xa0\x80",      // a surrogate
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "\xc3",              // cut short
        "\x80",              // a lone continuation byte
        "\xf8\x88\x80\x80\x80",
    };
    // Each is correct JSON escape syntax but names half of a surrogate pair, so it stands for no
    // character. The doubled backslash sends the escape itself rather than the byte.
    static const char* const kEscapes[] = {"\\ud800", "\\udc00x", "\\ud800\\u0041", "\\uDFFF"};
    Message m = seed.message;
    const std::string where = insertSomewhere(m, rng.pick(kBytes), rng.pick(kEscapes), rng);
    Probe p = probeOf(seed, "invalid UTF-8 in " + where, m.wire(), End::kAnswer);
    p.owed = {{}};
    return p;
}

// Builds JSON of the given depth in one of four shapes: arrays, objects, both in turn, or arrays
// that are never closed. Only the last is invalid as JSON.
std::string nested(std::size_t depth, Rng& rng) {
    switch (rng.below(4)) {
        case 0:
            return std::string(depth, '[') + std::string(depth, ']');
        case 1: {
            std::string out;
            for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
            return out + "0" + std::string(depth, '}');
        }
        case 2: {
            std::string out;
            for (std::size_t i = 0; i < depth; ++i) out += i % 2 ? "{\"k\":" : "[";
            out += "null";
            // Walks back from the innermost level so that the closing marks mirror the opening
            // ones. Depth 3 gives [{"k":[null]}].
            for (std::size_t i = depth; i-- > 0;) out += i % 2 ? "}" : "]";
            return out;
        }
        default:
            return std::string(depth, '[');  // never closed
    }
}

Probe deepJson(const Seed& seed, Rng& rng) {
    // 999, 1000 and 1001 step across one boundary a single level at a time, and 100000 would
    // exhaust the stack of a parser that recurses without a limit.
    static const std::size_t kDepths[] = {64, 999, 1000, 1001, 4096, 100000};
    const std::size_t depth = rng.pick(kDepths);
    Message m = seed.message;
    std::string shape;
    switch (rng.below(3)) {
        case 0:
            m.body = nested(depth, rng);
            shape = "whole body";
            break;
        case 1: {
            // As the value of a known member, which the decoder has to look into.
            const auto strings = stringValueStarts(m.body);
            // Replaces the last string value including its quotes. In {"id":"x"} the value starts
            // at 7, so the cut runs from the quote at 6 to the one at 8, and the nested JSON takes
            // the place of "x".
            const auto at = strings.empty() ? m.body.find(':') + 1 : strings.back() - 1;
            const auto stop = m.body.find('"', at + 1);
            m.body.replace(at, stop + 1 - at, nested(depth, rng));
            shape = "member value";
            break;
        }
        default:
            // As the value of an unknown member, which the decoder has to skip.
            m.body.insert(m.body.rfind('}'), ",\"extra\":" + nested(depth, rng));
            shape = "unknown member";
            break;
    }
    Probe p = probeOf(
        seed, "JSON nested " + std::to_string(depth) + " deep as " + shape, m.wire(), End::kAnswer);
    // Accepting or refusing the nesting are both fine, but the server has to answer. The body
    // arrives complete, so there is nothing left to wait for.
    p.owed = {{}};
    return p;
}

// One way to break a request's framing. `head` is the request line and fields without the
// blank line; `body` is what the framing should carry.
struct FramingCase {
    const char* name;
    End end;  // kHold stands for either way of leaving a request incomplete
    // kNothing accepts a close without a reply, kAnyReply wants a reply of whatever status, and
    // kSeedStatus wants one of the statuses the undamaged request may get.
    enum class Owes { kNothing, kAnyReply, kSeedStatus } owes;
    // A plain function pointer, so the builders in the table must be lambdas without captures.
    std::string (*build)(const std::string& head, const std::string& body, Rng& rng);
};

std::string length(std::size_t n) {
    return "Content-Length: " + std::to_string(n) + "\r\n";
}

const FramingCase kFramingCases[] = {
    {"valid chunked body",
     End::kAnswer,
     FramingCase::Owes::kSeedStatus,
     [](const std::string& head, const std::string& body, Rng& rng) {
         return head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, rng);
     }},
    {"Expect: 100-continue",
     End::kAnswer,
     FramingCase::Owes::kSeedStatus,
     [](const std::string& head, const std::string& body, Rng&) {
         // The body follows at once instead of waiting for the server's go-ahead. If an interim
         // 100 reply comes, parseReplies() drops it, so only the final reply is counted.
         return head + "Expect: 100-continue\r\n" + length(body.size()) + "\r\n" + body;
     }},
    {"conflicting Content-Length",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         // Enough padding is sent to satisfy the larger length. With a body of 20 and 3 extra, the
         // lengths say 20 and 23, and 23 bytes follow, so whichever one the server believes, it is
         // not left short.
         const std::size_t extra = rng.between(1, 9);
         return head + length(body.size()) + length(body.size() + extra) + "\r\n" + body +
                std::string(extra, '}');
     }},
    {"repeated Content-Length",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng&) {
         return head + length(body.size()) + length(body.size()) + "\r\n" + body;
     }},
    {"Content-Length list",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng&) {
         const std::string n = std::to_string(body.size());
         return head + "Content-Length: " + n + ", " + n + "\r\n\r\n" + body;
     }},
    {"malformed Content-Length",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         const std::string n = std::to_string(body.size());
         const std::string values[] = {
             "-1", "abc", "1e3", "0x10", "+" + n, n + " " + n, " ", "", n + ";", "\t" + n + "x"};
         return head + "Content-Length: " + rng.pick(values) + "\r\n\r\n" + body;
     }},
    {"overflowing Content-Length",
     End::kAnswer,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         // The largest unsigned 64-bit number, the one after it, and one far beyond. The server
         // must answer or close without waiting for such a body, as the end kAnswer demands.
         static const char* const kValues[] = {
             "18446744073709551615", "18446744073709551616", "99999999999999999999999999999"};
         return head + "Content-Length: " + rng.pick(kValues) + "\r\n\r\n" + body;
     }},
    {"body shorter than announced",
     End::kHold,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         // Announces up to 4096 bytes more than are sent, so the server has to wait until the
         // client gives up.
         return head + length(body.size() + rng.between(1, 4096)) + "\r\n" + body;
     }},
    {"body longer than announced",
     End::kMaybeIncomplete,
     FramingCase::Owes::kAnyReply,
     [](const std::string& head, const std::string& body, Rng& rng) {
         // The first request is complete with the shorter length and is owed a reply. The rest of
         // the body is then read as the start of another request, which may never be finished. The
         // body must have at least two bytes for this range to hold.
         return head + length(rng.between(1, body.size() - 1)) + "\r\n" + body;
     }},
    {"bad chunk size",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         static const char* const kSizes[] = {
             "zz", "-1", "0x5", "fffffffffffffffffffff", " 5", "5 x", "+5", "", "\xff"};
         return head + "Transfer-Encoding: chunked\r\n\r\n" + rng.pick(kSizes) + "\r\n" + body +
                "\r\n0\r\n\r\n";
     }},
    {"chunk longer than its size",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng&) {
         // The size line says 1, so after one byte the server should find a line end but meets the
         // rest of the body.
         return head + "Transfer-Encoding: chunked\r\n\r\n1\r\n" + body + "\r\n0\r\n\r\n";
     }},
    {"chunked and Content-Length",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         // The length given is that of the plain body, while the chunked form that follows is
         // longer. A server that went by the length would stop in the middle of the chunks and
         // take the rest for a new request.
         return head + "Transfer-Encoding: chunked\r\n" + length(body.size()) + "\r\n" +
                chunked(body, rng);
     }},
    {"odd transfer coding",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         // Coding names ignore letter case, so "CHUNKED" is a valid one among the odd ones. That
         // is one reason why this row demands no particular outcome.
         static const char* const kCodings[] = {"gzip, chunked",
                                                "chunked, identity",
                                                "chunked, chunked",
                                                "identity",
                                                "xchunked",
                                                "chunked;q=1",
                                                "CHUNKED"};
         return head + "Transfer-Encoding: " + rng.pick(kCodings) + "\r\n\r\n" + chunked(body, rng);
     }},
    {"chunked body never ends",
     End::kHold,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng& rng) {
         // Passing false leaves out the final zero chunk, so each chunk is valid but the body has
         // no end.
         return head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, rng, false);
     }},
    {"space before colon",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng&) {
         return head + "Content-Length : " + std::to_string(body.size()) + "\r\n\r\n" + body;
     }},
    {"folded field",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng&) {
         return head + "X-Folded: a\r\n b\r\n" + length(body.size()) + "\r\n" + body;
     }},
    {"bare LF line ends",
     End::kMaybeIncomplete,
     FramingCase::Owes::kNothing,
     [](const std::string& head, const std::string& body, Rng&) {
         // Only the request line and the fields lose their CR. The body goes out unchanged, so the
         // announced length still fits it.
         std::string out;
         for (const char c : head + length(body.size()) + "\r\n") {
             if (c != '\r') out += c;
         }
         return out + body;
     }},
};

Probe badFraming(const Seed& seed, Rng& rng) {
    const auto& c = rng.pick(kFramingCases);
    // Requests without a body get a small one, so that every framing case has bytes to work with.
    // The case with a length that is too short also needs more than one byte.
    const std::string body =
        seed.message.body.empty() ? std::string(R"({"hostile":true})") : seed.message.body;
    // The table has a single mark for unfinished requests, and which of the two ways is used is
    // drawn here.
    const End end = c.end == End::kHold ? incompleteEnd(rng) : c.end;
    Probe p = probeOf(seed, c.name, c.build(seed.message.head(), body, rng), end);
    if (c.owes == FramingCase::Owes::kAnyReply) p.owed = {{}};
    if (c.owes == FramingCase::Owes::kSeedStatus) p.owed = {seed.ok};
    return p;
}

Probe http10(const Seed& seed, Rng& rng) {
    Message m = seed.message;
    m.version = "HTTP/1.0";
    if (rng.chance(50)) {
        // HTTP/1.0 does not require a Host field, so the request must get the same statuses
        // without it.
        std::erase_if(m.fields, [](const auto& f) { return f.first == "Host"; });
    }
    const bool keepAlive = rng.chance(25);
    if (keepAlive) m.fields.emplace_back("Connection", "keep-alive");
    Probe p = probeOf(seed, "HTTP/1.0", m.wire(), End::kAnswer);
    p.owed = {seed.ok};
    // In HTTP/1.0 the connection ends after the reply unless the client asks to keep it, so in
    // three runs out of four the close itself is checked.
    p.serverCloses = !keepAlive;
    return p;
}

// Joins two to five valid requests into one write on one connection. `owed` grows in the same
// order as the bytes, since replies have to come back in the order of the requests.
Probe pipelined(SeedMaker& seeds, Rng& rng) {
    const std::size_t count = rng.between(2, 5);
    Probe p;
    p.family = "pipelined";
    p.end = End::kAnswer;
    for (std::size_t i = 0; i < count; ++i) {
        Seed s = seeds.any(rng);
        // Only the last request may ask for a close: the server would not answer anything sent
        // after it.
        if (i + 1 == count && rng.chance(40)) {
            s.message.fields.emplace_back("Connection", "close");
            p.serverCloses = true;
        }
        p.route += (i ? ", " : "") + s.route;
        p.wire += s.message.wire();
        p.owed.push_back(s.ok);
    }
    if (!p.serverCloses && rng.chance(40)) {
        // A hostile request last: the ones before it are still owed their answers.
        const Seed s = seeds.any(rng);
        Probe tail;
        switch (rng.below(4)) {
            case 0:
                tail = flipped(s, rng);
                break;
            case 1:
                tail = truncated(s, rng);
                break;
            case 2:
                tail = withNul(s, rng);
                break;
            default:
                tail = withBadUtf8(s, rng);
                break;
        }
        p.family += " then " + tail.family;
        p.route += ", " + s.route;
        p.wire += tail.wire;
        // The tail decides how the exchange ends. With three valid requests and a truncated tail,
        // three replies are owed first, and only then does the hold or the half-close begin.
        p.end = tail.end;
        for (auto& o : tail.owed) p.owed.push_back(o);
    }
    return p;
}

Probe hugeValues(const Seed& seed, Rng& rng) {
    static const char* const kNames[] = {
        "X-Filler", "User-Agent", "Accept-Language", "Referer", "X-Request-Id", "Cookie"};
    Message m = seed.message;
    // The whole header block stays under 1 MiB, the server's limit.
    const std::size_t count = rng.between(1, 3);
    // Shares out 1000 KiB, less the existing head and 256 bytes for names and framing. With a head
    // of 200 bytes and three values, each may have up to 341181 bytes.
    const std::size_t most = (1000 * kKiB - m.head().size() - 256) / count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = rng.pick(kNames);
        std::string value = filler(rng.between(64 * kKiB + 1, most), rng);
        // Overwrites four characters rather than adding them, so the cookie looks like a name and
        // a value and its size stays within the budget.
        if (name == "Cookie") value.replace(0, 4, "pad=");
        m.fields.insert(m.fields.begin() + static_cast<std::ptrdiff_t>(rng.below(m.fields.size())),
                        {name, std::move(value)});
    }
    Probe p = probeOf(
        seed, std::to_string(count) + " field value(s) over 64 KiB", m.wire(), End::kAnswer);
    Statuses ok = seed.ok;
    // The server may also refuse such fields as too large, so 431 is added to the statuses of the
    // undamaged request.
    ok.push_back(431);
    p.owed = {ok};
    return p;
}

Probe manyFields(const Seed& seed, Rng& rng) {
    Message m = seed.message;
    // Up to what fits under the header limit: every field must be read in time.
    const std::size_t wanted = rng.between(200, 60000);
    std::size_t size = m.head().size() + 64;
    std::size_t added = 0;
    for (; added < wanted; ++added) {
        std::string name = "X-H" + std::to_string(added);
        std::string value = filler(rng.between(1, 40), rng);
        // The 4 covers the colon, the space and the line end of a field. Keeping the sum exact is
        // what lets the block come close to the limit without going over it.
        size += name.size() + value.size() + 4;
        if (size > 1000 * kKiB) break;
        m.fields.emplace_back(std::move(name), std::move(value));
    }
    Probe p = probeOf(seed, "many fields", m.wire(), End::kAnswer);
    Statuses ok = seed.ok;
    ok.push_back(431);
    p.owed = {ok};
    return p;
}

Probe oversizedBlock(const Seed& seed, Rng& rng) {
    Message m = seed.message;
    // From 8 KiB over the limit to half as much again. The margin at the lower end keeps small
    // errors in the size estimates below from leaving a block under the limit.
    const std::size_t target = rng.between(kMiB + 8 * kKiB, kMiB + kMiB / 2);
    std::size_t size = m.head().size();
    std::string shape;
    switch (rng.below(3)) {
        case 0:
            m.fields.emplace_back("X-Filler", filler(target - size, rng));
            shape = "one field";
            break;
        case 1:
            for (int i = 0; size < target; ++i) {
                auto value = filler(rng.between(16 * kKiB, 60 * kKiB), rng);
                // The 12 stands for the name, the colon, the space and the line end, which fits a
                // two-digit index. It is one too many for the first ten fields, well within the
                // margin.
                size += value.size() + 12;
                m.fields.emplace_back("X-Part" + std::to_string(i), std::move(value));
            }
            shape = "fields under 64 KiB";
            break;
        default:
            for (int i = 0; size < target; ++i) {
                auto name = "X-T" + std::to_string(i);
                size += name.size() + 6;
                m.fields.emplace_back(std::move(name), "ab");
            }
            shape = "tiny fields";
            break;
    }
    Probe p = probeOf(seed, "header block over 1 MiB in " + shape, m.wire(), End::kAnswer);
    // Here the status of the undamaged request will not do: only 431 passes, and the server must
    // close the connection afterwards.
    p.owed = {{431}};
    p.serverCloses = true;
    return p;
}

// --- Replies --------------------------------------------------------------------------------

struct WireReply {
    std::string statusLine;
    unsigned status = 0;
    Fields fields;
    std::string body;

    // Returns the first field of that name, ignoring letter case. An absent field and an empty one
    // both give "".
    std::string field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    // tolower is undefined for negative values, which a reply byte above 0x7f
                    // would be where char is signed.
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return v;
            }
        }
        return {};
    }
};

struct Replies {
    std::vector<WireReply> complete;  // final replies; interim (1xx) ones are dropped
    std::size_t consumed = 0;         // bytes of the complete and interim replies
    std::string malformed;            // why the bytes are not an HTTP reply, if they are not
};

// The replies at the front of `wire`, up to the first incomplete one. `atEnd`: the peer closed,
// so a reply without length ends here.
Replies parseReplies(std::string_view wire, bool atEnd) {
    // Parses from the beginning on each call and keeps no state between calls, so exchange() can
    // pass the growing buffer again after each read.
    Replies out;
    std::size_t pos = 0;
    while (pos < wire.size()) {
        const std::string_view rest = wire.substr(pos);
        const std::string_view prefix = "HTTP/1.";
        // Compares only as many characters as have arrived: "HTT" may still become a status line,
        // while "HTX" cannot and is malformed at once.
        if (rest.substr(0, prefix.size()) !=
            prefix.substr(0, std::min(prefix.size(), rest.size()))) {
            out.malformed = "not a status line";
            break;
        }
        const auto headEnd = rest.find("\r\n\r\n");
        // The headers are not complete yet. Leaving without moving `consumed` is how problemWith()
        // later sees that bytes were left over.
        if (headEnd == std::string_view::npos) break;
        const auto lineEnd = rest.find("\r\n");
        WireReply r;
        r.statusLine = std::string(rest.substr(0, lineEnd));
        const std::string_view line = r.statusLine;
        const bool versionOk = line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ");
        // In "HTTP/1.1 200 OK" the code is at 9 to 11 and a space at 12. A line of exactly 12
        // characters has no reason text and is accepted. The length is tested first, so the range
        // given to all_of exists.
        if (!versionOk || line.size() < 12 || (line.size() > 12 && line[12] != ' ') ||
            !std::all_of(
                line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; })) {
            out.malformed = "bad status line";
            break;
        }
        r.status = static_cast<unsigned>(std::stoul(std::string(line.substr(9, 3))));
        // headEnd is where the last header line's own line end begins, so the bound of 2 more
        // includes that line and stops before the blank one. Without any headers the loop does not
        // run.
        for (std::size_t at = lineEnd + 2; at < headEnd + 2;) {
            const auto end = rest.find("\r\n", at);
            const std::string_view f = rest.substr(at, end - at);
            const auto colon = f.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                out.malformed = "bad header line";
                return out;
            }
            auto value = f.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            r.fields.emplace_back(std::string(f.substr(0, colon)), std::string(value));
            at = end + 2;
        }
        std::size_t bodyAt = headEnd + 4;
        // An interim reply has no body and is not the answer to a request. It still counts as
        // consumed, or it would look like a reply cut off.
        if (r.status < 200) {
            pos += bodyAt;
            out.consumed = pos;
            continue;
        }
        bool done = false;
        // These statuses have no body, whatever their headers say, so the reply ends at the blank
        // line.
        if (r.status == 204 || r.status == 304) {
            done = true;
        } else if (r.field("Transfer-Encoding").find("chunked") != std::string::npos) {
            for (;;) {
                const auto sizeEnd = rest.find("\r\n", bodyAt);
                if (sizeEnd == std::string_view::npos) break;
                std::size_t size = 0;
                const auto text = rest.substr(bodyAt, sizeEnd - bodyAt);
                // sscanf stops at the first character that is not a hexadecimal digit, so a chunk
                // extension after the size does no harm.
                if (text.empty() || std::sscanf(std::string(text).c_str(), "%zx", &size) != 1) {
                    out.malformed = "bad chunk size in reply";
                    return out;
                }
                if (size == 0) {
                    // The reply is finished only when the blank line directly follows the zero
                    // chunk. Until those two bytes arrive it counts as incomplete.
                    if (rest.substr(sizeEnd + 2, 2) == "\r\n") {
                        bodyAt = sizeEnd + 4;
                        done = true;
                    }
                    break;
                }
                // Waits until the chunk's data and the line end after it have both arrived, so
                // that no partial chunk is added to the body.
                if (rest.size() < sizeEnd + 2 + size + 2) break;
                r.body.append(rest.substr(sizeEnd + 2, size));
                bodyAt = sizeEnd + 2 + size + 2;
            }
        } else if (const auto cl = r.field("Content-Length"); !cl.empty()) {
            const std::size_t n = std::stoul(cl);
            if (rest.size() - bodyAt >= n) {
                r.body = std::string(rest.substr(bodyAt, n));
                bodyAt += n;
                done = true;
            }
        } else if (atEnd) {
            // With neither chunks nor a length, the body runs until the close. While the
            // connection is open, such a reply is never complete.
            r.body = std::string(rest.substr(bodyAt));
            bodyAt = rest.size();
            done = true;
        }
        if (!done) break;
        pos += bodyAt;
        out.consumed = pos;
        out.complete.push_back(std::move(r));
    }
    return out;
}

// Tells a failure the server handled from one it did not: the status must be 500 or 503, and the
// body a JSON object with a known `error` text. Other statuses from 500 up are failures regardless
// of their body.
bool isFixedServerError(const WireReply& r) {
    if (r.status != 500 && r.status != 503) return false;
    if (!r.field("Content-Type").starts_with("application/json")) return false;
    boost::system::error_code ec;
    const auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return false;
    const auto* error = v.as_object().if_contains("error");
    if (!error || !error->is_string()) return false;
    const std::string_view text = error->as_string();
    // The busy text is accepted only with 503, and the listed texts only with 500, so a known
    // message under the wrong status still counts as a failure.
    return r.status == 503 ? text == "Sync busy" : fixedServerErrors().contains(text);
}

// --- Exchange -------------------------------------------------------------------------------

struct Exchange {
    std::string received;
    bool peerClosed = false;
    bool halfClosed = false;
    bool timedOut = false;
    // Set when the connection could not be made or poll failed. It says nothing about the server's
    // handling of the request, so it is looked at first.
    std::string error;
};

// Owns one descriptor and closes it on every way out of exchange(). That close is also how the
// client hangs up. Copying is disabled because two owners would close the same number twice.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Has to be called right after the failed call, before anything else can overwrite errno.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Sends the probe from 127.0.0.(2 + client) and reads what comes back, as its End says.
Exchange exchange(int port, int client, const Probe& p) {
    Exchange ex;
    Socket sock;
    const int fd = sock.fd();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(client));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0) {
        ex.error = errnoText("socket");
        return ex;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ex.error = errnoText("bind");
        return ex;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ex.error = errnoText("connect");
        return ex;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // The socket no longer blocks from here on, so sending and receiving take turns. With a
    // blocking send, a server that answers before reading everything could leave both sides
    // waiting for each other.
    std::size_t sent = 0;
    bool sending = true;
    auto lastProgress = Clock::now();
    Clock::time_point deadline = lastProgress + kAnswerWithin;
    // When everything was sent and the owed replies were in: an incomplete tail's hold,
    // half-close or quiet time counts from here, so the owed replies keep their full time.
    std::optional<Clock::time_point> settledAt;
    for (;;) {
        const auto now = Clock::now();
        if (ex.peerClosed) return ex;
        if (!ex.halfClosed) {
            const std::size_t got = parseReplies(ex.received, false).complete.size();
            // Set once, when the last byte is out and the owed replies are in. For a probe that
            // owes nothing, that is as soon as sending ends.
            if (!sending && !settledAt && got >= p.owed.size()) settledAt = now;
            // A complete probe is done with its owed replies, or with one if none is owed, unless
            // a close must follow. One that may have lost its framing needs one more than owed:
            // three valid requests with a flipped tail stop at the fourth reply.
            const bool enough = (p.end == End::kAnswer && !p.serverCloses &&
                                 got >= std::max<std::size_t>(p.owed.size(), 1)) ||
                                (p.end == End::kMaybeIncomplete && got >= p.owed.size() + 1);
            if (enough) return ex;
        }
        if (settledAt && !ex.halfClosed) {
            // Returning destroys the socket, so this is where the client hangs up in the middle of
            // its request.
            if (p.end == End::kHold && now - *settledAt >= kHoldFor) return ex;
            // The silence counts from the later of the two moments. If the probe settled at 100 ms
            // and the last byte came at 250 ms, the client half-closes at 650 ms.
            const bool quiet = now - std::max(*settledAt, lastProgress) >= kQuietFor;
            if (p.end == End::kHalfClose || (p.end == End::kMaybeIncomplete && quiet)) {
                ::shutdown(fd, SHUT_WR);
                ex.halfClosed = true;
                // The server gets the full time again, now for closing the connection.
                deadline = now + kAnswerWithin;
            }
        }
        if (now >= deadline) {
            ex.timedOut = true;
            return ex;
        }
        // Shortens the sleep to the next moment at which this loop has to act itself, since no
        // socket event would wake it for a hold or a quiet time.
        auto until = deadline;
        if (settledAt && !ex.halfClosed) {
            if (p.end == End::kHold) until = std::min(until, *settledAt + kHoldFor);
            if (p.end == End::kMaybeIncomplete) {
                until = std::min(until, std::max(*settledAt, lastProgress) + kQuietFor);
            }
        }
        // The conversion drops fractions of a millisecond. Waiting at least 1 ms below keeps a
        // remainder of, say, 0.4 ms from turning into a busy loop.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // Asks for writability only while something is left to send. An idle socket is nearly
        // always writable, and poll would return at once each time.
        pollfd pfd{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        const int ready =
            ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
        if (ready < 0 && errno != EINTR) {
            ex.error = errnoText("poll");
            return ex;
        }
        if (ready <= 0) continue;
        // A hang-up or an error also goes to recv, which hands over bytes still buffered before it
        // reports the end.
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                ex.received.append(buf, static_cast<std::size_t>(n));
                lastProgress = Clock::now();
                // After the half-close the deadline stands still, so a server that keeps sending
                // bits of data must still close in time.
                if (!ex.halfClosed) deadline = lastProgress + kAnswerWithin;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // A reset counts as a close like any other, since dropping the connection is an
                // allowed response to a broken request.
                ex.peerClosed = true;
            }
        }
        if (sending && (pfd.revents & POLLOUT)) {
            const std::size_t chunk = std::min<std::size_t>(p.wire.size() - sent, 256 * kKiB);
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test process.
            const auto n = ::send(fd, p.wire.data() + sent, chunk, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                lastProgress = Clock::now();
                deadline = lastProgress + kAnswerWithin;
            } else if (errno != EAGAIN && errno != EINTR) {
                // The server stopped reading (a 431, say): what it answered is still to come.
                sent = p.wire.size();
            }
            sending = sent < p.wire.size();
        }
    }
}

// What is wrong with the exchange, or "" when nothing is.
std::string problemWith(const Probe& p, const Exchange& ex) {
    // The checks go from the most basic to the most specific, and only the first problem is
    // reported. A failed connection comes before malformed bytes, and those before statuses and
    // missing replies.
    if (!ex.error.empty()) return "could not talk to the server: " + ex.error;
    const auto replies = parseReplies(ex.received, ex.peerClosed);
    if (!replies.malformed.empty()) return "reply is not HTTP (" + replies.malformed + ")";
    for (std::size_t i = 0; i < replies.complete.size(); ++i) {
        const auto& r = replies.complete[i];
        // Applies to each reply, also beyond those owed. A listed failure passes here but must
        // still fit the statuses below: a 500 saying "Sync failed" is fine where any status is
        // owed, but not where 200 is wanted.
        if (r.status >= 500 && !isFixedServerError(r)) {
            return "reply " + std::to_string(i + 1) + " is a server error: " + r.statusLine;
        }
        if (i < p.owed.size() && !p.owed[i].empty() &&
            std::find(p.owed[i].begin(), p.owed[i].end(), r.status) == p.owed[i].end()) {
            std::string want;
            for (const auto s : p.owed[i]) want += (want.empty() ? "" : " or ") + std::to_string(s);
            return "reply " + std::to_string(i + 1) + " is " + r.statusLine + ", want " + want;
        }
    }
    if (ex.timedOut) {
        if (ex.halfClosed) return "connection still open 5 s after the client half-closed";
        // With enough replies in hand, the wait can only have been for the close that the probe
        // demands, so the message says that instead of claiming silence.
        if (replies.complete.size() >= std::max<std::size_t>(p.owed.size(), 1)) {
            return "answered, but the connection was not closed within 5 s";
        }
        return "no reply and no close within 5 s";
    }
    if (replies.complete.size() < p.owed.size() && (ex.peerClosed || ex.halfClosed)) {
        return "closed after " + std::to_string(replies.complete.size()) + " of " +
               std::to_string(p.owed.size()) + " owed replies";
    }
    // Bytes beyond the last complete reply mean that the server closed in the middle of one. With
    // 300 received and 250 consumed, 50 belong to an unfinished reply.
    if (ex.peerClosed && replies.consumed < ex.received.size()) return "reply cut off";
    return {};
}

// How a probe ended, for the tally: the statuses it got, then how the connection ended.
std::string outcomeOf(const Exchange& ex) {
    // The text is the key of the tally, so equal endings must read the same: "200 200 closed" for
    // two answers and a close, "held" when nothing came and the client hung up. Server errors also
    // show their error text.
    if (!ex.error.empty()) return "no connection";
    std::string out;
    for (const auto& r : parseReplies(ex.received, ex.peerClosed).complete) {
        out += std::to_string(r.status);
        if (r.status >= 500) {
            boost::system::error_code ec;
            const auto v = boost::json::parse(r.body, ec);
            const auto* error = !ec && v.is_object() ? v.as_object().if_contains("error") : nullptr;
            if (error && error->is_string()) out += " \"" + std::string(error->as_string()) + "\"";
        }
        out += " ";
    }
    if (ex.peerClosed) return out + "closed";
    if (ex.halfClosed) return out + "half-closed";
    return out.empty() ? "held" : out + "open";
}

// --- The fixture ----------------------------------------------------------------------------

// One server per test, so a crash in one test's probes leaves the others their own server.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto seed = runSeed();
        ASSERT_TRUE(seed) << kSeedVariable << " must be a number, not "
                          << std::getenv(kSeedVariable);
        seed_ = *seed;
        std::printf("[hostile] seed %llu (set %s to repeat or vary)\n",
                    static_cast<unsigned long long>(seed_),
                    kSeedVariable);
        RecordProperty("seed", std::to_string(seed_));

        veyra_ = std::make_unique<FakeIdentity>();
        // Any token or session is accepted as the same user, so the seeds' data requests get past
        // authentication and reach the routes themselves.
        veyra_->answer(
            "GET /api/me",
            jsonAnswer(200,
                       R"({"user":{"id":7,"username":"u7","email":"u@example.com","role":"admin",)"
                       R"("totp_enabled":false}})"));
        veyra_->answer("POST /api/login", jsonAnswer(401, R"({"error":"invalid credentials"})"));
        server_ = std::make_unique<RunningServer>(std::map<std::string, std::string>{
            {"SECRET", "hostile-secret"}, {"VEYRA_URL", veyra_->url()}});
        ApiClient api(*server_, kToken);
        // The item and field that the value seeds write to.
        ASSERT_EQ(api.call("POST", "/api/lists", R"({"id":"HL","name":"Hostile"})").status, 201);
        ASSERT_EQ(api.call("POST", "/api/fields", R"({"id":"HF","listId":"HL","name":"f"})").status,
                  201);
        ASSERT_EQ(api.call("POST", "/api/items", R"({"id":"HI","listId":"HL"})").status, 201);
    }

    void TearDown() override {
        printTally();
        printServerLog();
    }

    // Sends `total` probes made by `make`, in batches spread over the clients, and checks the
    // server after every batch. Stops early once the server is gone.
    void run(std::size_t total,
             std::size_t batchSize,
             const std::function<Probe(SeedMaker&, Rng&)>& make) {
        // Generator and maker start afresh in each run, so a probe's number depends only on the
        // seed and this test's own choices.
        Rng rng(seed_);
        SeedMaker seeds;
        const auto started = Clock::now();
        for (std::size_t first = 0; first < total; first += batchSize) {
            std::vector<Probe> batch;
            // The whole batch is built before any of it is sent, so the timing of the clients
            // cannot influence which random numbers a probe gets. The last batch may be shorter.
            for (std::size_t i = first; i < std::min(total, first + batchSize); ++i) {
                batch.push_back(make(seeds, rng));
                batch.back().index = i;
            }
            runBatch(batch);
            if (!checkServer(batch)) return;
        }
        std::printf("[hostile] %zu probes in %.1f s\n",
                    total,
                    std::chrono::duration<double>(Clock::now() - started).count());
        const auto health = httpGet(server_->url("/health"));
        EXPECT_EQ(health.status, 200) << health.error;
    }

private:
    struct Failure {
        // Orders the failures of several threads, so that the report of a crash begins with the
        // earliest.
        Clock::time_point at;
        std::string kind;  // family and problem, for the summary
        std::string text;
    };

    void runBatch(const std::vector<Probe>& batch) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([this, c, &batch] {
                // Client c takes every sixth probe starting at c, so in a batch of 100 client 1
                // sends 1, 7, 13 and so on up to 97. No shared counter is needed, and each address
                // keeps to one thread.
                for (std::size_t i = static_cast<std::size_t>(c); i < batch.size(); i += kClients) {
                    const Probe& p = batch[i];
                    const Exchange ex = exchange(server_->port(), c, p);
                    const std::string problem = problemWith(p, ex);
                    // Taken only after the exchange, so the clients talk to the server in parallel
                    // and wait for each other just to record results.
                    std::lock_guard lock(mu_);
                    ++tally_[p.family][outcomeOf(ex)];
                    if (!problem.empty()) {
                        failures_.push_back(
                            {Clock::now(), p.family + ": " + problem, describe(p, c, ex, problem)});
                    }
                }
            });
        }
        // The threads refer to the caller's batch, so all of them must have ended before this
        // returns.
        for (auto& t : clients) t.join();
    }

    std::string describe(const Probe& p,
                         int client,
                         const Exchange& ex,
                         const std::string& problem) {
        return "seed " + std::to_string(seed_) + " probe #" + std::to_string(p.index) + " [" +
               p.family + "; " + p.route + "] from 127.0.0." + std::to_string(client + 2) + ": " +
               problem + "\n  sent (" + std::to_string(p.wire.size()) +
               " bytes): " + printable(p.wire) + "\n  got (" + std::to_string(ex.received.size()) +
               " bytes" + (ex.peerClosed ? ", then the server closed" : "") +
               "): " + printable(ex.received);
    }

    // False when the server is gone: the batch's failures say which requests were in flight.
    bool checkServer(const std::vector<Probe>& batch) {
        std::vector<Failure> failures;
        {
            std::lock_guard lock(mu_);
            // Leaves the member empty for the next batch, so no failure is reported twice.
            failures.swap(failures_);
        }
        std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
            return a.at < b.at;
        });
        const auto exited = server_->process().wait(0ms);
        if (exited) {
            std::string first;
            // Once the server is gone, other probes in flight fail as well. Six are enough to show
            // which came first.
            for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 6); ++i) {
                first += "\n" + failures[i].text;
            }
            ADD_FAILURE() << "seed " << seed_ << ": the server exited with status " << *exited
                          << " during probes #" << batch.front().index << "-#" << batch.back().index
                          << ". Earliest failed probes:" << first << "\nServer log:\n"
                          << logExcerpt();
            return false;
        }
        for (const auto& f : failures) {
            ++kinds_[f.kind];
            // The count runs over the whole test: 12 failures are printed in full, the 13th
            // becomes a note, and later ones appear only in the summary by kind.
            if (++reported_ <= 12) {
                ADD_FAILURE() << f.text;
            } else if (reported_ == 13) {
                ADD_FAILURE() << "seed " << seed_ << ": more failures follow; counted only";
            }
        }
        // A server that still runs but no longer answers would pass the check for an exit, so it
        // also has to answer a plain request after each batch.
        HttpCall health;
        health.url = server_->url("/health");
        health.timeout = kAnswerWithin;
        const auto r = httpCall(health);
        if (r.status != 200) {
            ADD_FAILURE() << "seed " << seed_ << ": GET /health after probes #"
                          << batch.front().index << "-#" << batch.back().index << " got "
                          << r.status << " " << r.error;
            return false;
        }
        return true;
    }

    // The sanitizer's report when there is one, else the last lines the server wrote.
    std::string logExcerpt() {
        const std::string err = server_->process().err();
        for (const char* marker :
             {"ERROR: AddressSanitizer", "runtime error:", "terminate called"}) {
            if (const auto at = err.find(marker); at != std::string::npos) {
                // Goes back to the start of the line with the marker, so that the text before it
                // on that line is kept, and shows up to 6000 characters from there.
                const auto from = err.rfind('\n', at);
                return err.substr(from == std::string::npos ? 0 : from + 1, 6000);
            }
        }
        std::size_t from = err.size();
        for (int lines = 0; lines < 30 && from > 0; ++lines) from = err.rfind('\n', from - 1);
        return err.substr(from == std::string::npos ? 0 : from);
    }

    void printTally() {
        for (const auto& [kind, n] : kinds_) {
            std::printf("[hostile] failed x%d: %s\n", n, kind.c_str());
        }
        for (const auto& [family, outcomes] : tally_) {
            std::string line;
            for (const auto& [outcome, n] : outcomes) {
                line += " " + outcome + " x" + std::to_string(n) + ";";
            }
            std::printf("[hostile] %s:%s\n", family.c_str(), line.c_str());
        }
    }

    // Distinct lines the server logged, so a run shows what the requests provoked.
    void printServerLog() {
        // TearDown also runs when SetUp has stopped early, for example on a bad seed, and then
        // there is no server to ask.
        if (!server_) return;
        std::map<std::string, int> lines;
        const std::string err = server_->process().err();
        for (std::size_t at = 0; at < err.size();) {
            auto end = err.find('\n', at);
            if (end == std::string::npos) end = err.size();
            // Lines are cut to 200 characters before they are counted, so long ones that differ
            // only later are counted as one.
            ++lines[err.substr(at, std::min<std::size_t>(end - at, 200))];
            at = end + 1;
        }
        int shown = 0;
        for (const auto& [line, n] : lines) {
            // The map is sorted by text, so these are the first 40 in that order, not the 40 most
            // frequent.
            if (++shown > 40) break;
            std::printf("[hostile] server log x%d: %s\n", n, line.c_str());
        }
    }

    std::uint64_t seed_ = 0;
    std::unique_ptr<FakeIdentity> veyra_;
    // Declared after the fake identity service and therefore destroyed before it, so the server
    // does not outlive the service it calls.
    std::unique_ptr<RunningServer> server_;
    // Guards tally_ and failures_ while the client threads run. kinds_ and reported_ are touched
    // only by the test's own thread.
    std::mutex mu_;
    std::vector<Failure> failures_;
    std::map<std::string, std::map<std::string, int>> tally_;
    std::map<std::string, int> kinds_;
    int reported_ = 0;
};

TEST_F(Hostile, MutatedRequestsAreAnsweredOrClosedAndTheServerSurvives) {
    run(2000, 100, [](SeedMaker& seeds, Rng& rng) {
        // The bounds below add up, so a kind's share is the distance from the bound before:
        // truncated requests take 20 to 31, which is 12 in 100. The final return covers what is
        // left, 92 to 99.
        const std::size_t roll = rng.below(100);
        if (roll < 20) return flipped(seeds.any(rng), rng);
        if (roll < 32) return truncated(seeds.any(rng), rng);
        if (roll < 42) return withNul(seeds.any(rng), rng);
        if (roll < 54) return withBadUtf8(seeds.any(rng), rng);
        if (roll < 74) return badFraming(seeds.any(rng), rng);
        if (roll < 82) return deepJson(seeds.withBody(rng), rng);
        if (roll < 92) return pipelined(seeds, rng);
        return http10(seeds.any(rng), rng);
    });
}

TEST_F(Hostile, HugeHeadersAreAnsweredAndABlockOver1MiBGets431) {
    // A quarter of these probes exceed the header limit and must get 431. The rest stay below it
    // and may be either served or refused. Batches are smaller than in the other test because one
    // request can be larger than a megabyte.
    run(200, 25, [](SeedMaker& seeds, Rng& rng) {
        const std::size_t roll = rng.below(100);
        if (roll < 45) return hugeValues(seeds.any(rng), rng);
        if (roll < 75) return manyFields(seeds.any(rng), rng);
        return oversizedBlock(seeds.any(rng), rng);
    });
}

}  // namespace
}  // namespace wgk::testing
