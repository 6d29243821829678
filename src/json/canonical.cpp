/*
 * Rewrites JSON text so that inputs differing only in white space, member order or escape spelling
 * come out as the same bytes. The text is first parsed into a Boost.JSON value tree, which a
 * recursive writer then walks, appending to the caller's string as it goes. At an object the
 * writer sorts pointers to the members before emitting them; keys and string values share one
 * escaping routine. Failures come back as a Result, from the parser or from the walk, and nothing
 * already appended is taken back.
 */
#include "json/canonical.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "base/asio.hpp"
#include "base/hex.hpp"
#include "json/utf8.hpp"

namespace wgk::json {

namespace {

// Limits both the parser and the recursion in appendValue, so the two agree: a scalar inside 64
// nested arrays is written at depth 64 and still passes.
constexpr int kMaxDepth = 64;

// The first UTF-16 unit of a code point, and the second one for a pair (0 otherwise).
std::array<char32_t, 2> utf16Units(char32_t cp) {
    if (cp < 0x10000) return {cp, 0};
    // U+1F600 gives v = 0xF600, so the pair is 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    const char32_t v = cp - 0x10000;
    return {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)};
}

base::Result<void> appendValue(std::string& out, const bjson::value& v, int depth) {
    if (depth > kMaxDepth) return base::Error(base::Errc::kInvalid, "canonical JSON: too deep");
    switch (v.kind()) {
        case bjson::kind::null:
            out += "null";
            return {};
        case bjson::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            return {};
        case bjson::kind::int64:
            out += std::to_string(v.get_int64());
            return {};
        case bjson::kind::uint64:
            out += std::to_string(v.get_uint64());
            return {};
        // 2.0 and 1e3 land here too: the kind follows the spelling, not whether the value is
        // whole.
        case bjson::kind::double_:
            // The parser keeps integers that fit in 64 bits as integers.
            return base::Error(base::Errc::kInvalid, "canonical JSON: not an integer");
        case bjson::kind::string:
            appendScriptString(out, v.get_string());
            return {};
        case bjson::kind::array: {
            out += '[';
            bool first = true;
            for (const bjson::value& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                if (auto r = appendValue(out, e, depth + 1); !r) return r;
            }
            out += ']';
            return {};
        }
        case bjson::kind::object:
            break;
    }
    const bjson::object& o = v.get_object();
    // The tree is const, so pointers are sorted instead of the members. Parsed keys are unique, so
    // the unstable std::sort still yields a single order.
    std::vector<const bjson::key_value_pair*> members;
    members.reserve(o.size());
    for (const bjson::key_value_pair& m : o) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return isBeforeInUtf16(a->key(), b->key());
    });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        appendScriptString(out, members[i]->key());
        out += ':';
        if (auto r = appendValue(out, members[i]->value(), depth + 1); !r) return r;
    }
    out += '}';
    return {};
}

}  // namespace

void appendScriptString(std::string& out, std::string_view s) {
    out += '"';
    // Start of the run not yet copied; runs without escapes are appended in one go.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would otherwise be negative and pass for
        // controls.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                base::appendHexByte(out, c);
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

bool isBeforeInUtf16(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        const Rune ra = decodeRune(a);
        const Rune rb = decodeRune(b);
        // The first differing code point decides. The 0 standing in for a missing second unit
        // cannot mislead, because in valid UTF-8 a single unit never equals the first half of a
        // pair.
        if (ra.value != rb.value) return utf16Units(ra.value) < utf16Units(rb.value);
        a.remove_prefix(ra.size);
        b.remove_prefix(rb.size);
    }
    // Equal strings give false, as std::sort requires of its comparator.
    return a.empty() && !b.empty();
}

base::Result<void> appendCanonicalJson(std::string& out, std::string_view text) {
    // A row's value fits in the buffer; a larger one takes more from the heap.
    std::array<unsigned char, 4096> buffer;
    bjson::monotonic_resource resource(buffer.data(), buffer.size());
    bjson::parse_options opt;
    opt.max_depth = kMaxDepth;
    bjson::parser parser(bjson::storage_ptr(), opt);
    boost::system::error_code ec;
    parser.reset(&resource);
    // Unlike write_some, write demands exactly one complete value, so trailing text is an error.
    parser.write(text.data(), text.size(), ec);
    if (ec) return base::Error(base::Errc::kInvalid, "canonical JSON: " + ec.message());
    // v's memory belongs to resource, which is declared earlier and therefore destroyed later.
    const bjson::value v = parser.release();
    return appendValue(out, v, 0);
}

}  // namespace wgk::json
