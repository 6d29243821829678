#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/testing/fuzz_check.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace wgk::json {
namespace {

using base::testing::fuzzCheck;

// Boost's own reader as the reference, as deep as the project's readers go.
bjson::value parseAll(std::string_view text, boost::system::error_code& ec) {
    bjson::parse_options opt;
    opt.max_depth = 1000;
    return bjson::parse(text, ec, {}, opt);
}

// A document as the Reader presents it: members in document order, duplicates kept.
struct Node {
    Type type = Type::kNull;
    std::string text;  // string content or number spelling
    bool boolean = false;
    std::vector<std::string> keys;  // objects: one per child
    std::vector<Node> children;

    friend bool operator==(const Node&, const Node&) = default;
};

// Reads every value (sparse = false) or skips every odd child of a container (sparse = true),
// which must leave the cursor exactly where reading it would.
template <bool kSparse>
struct Walk {
    Node node;
};

template <bool kSparse>
base::Result<void> decodeJson(Reader& r, Walk<kSparse>& out) {
    Node& n = out.node;
    n.type = r.type();
    switch (n.type) {
        case Type::kNull:
            r.skip();
            return {};
        case Type::kBool:
            n.boolean = *r.readBool();
            return {};
        case Type::kNumber:
            n.text = std::string(*r.readNumberText());
            return {};
        case Type::kString:
            n.text = std::string(*r.readString());
            return {};
        case Type::kArray:
        case Type::kObject:
            break;
    }
    const bool object = n.type == Type::kObject;
    fuzzCheck(object ? r.beginObject().has_value() : r.beginArray().has_value(), "enter container");
    std::string_view key;
    while (object ? r.nextKey(key) : r.nextElement()) {
        if (object) n.keys.emplace_back(key);
        Walk<kSparse> child;
        if (kSparse && n.children.size() % 2 == 1) {
            r.skip();
        } else if (auto res = decodeJson(r, child); !res) {
            return res;
        }
        n.children.push_back(std::move(child.node));
    }
    return {};
}

Node withOddChildrenNull(Node n) {
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        n.children[i] = i % 2 == 1 ? Node{} : withOddChildrenNull(std::move(n.children[i]));
    }
    return n;
}

// The DOM the same document gives: a later duplicate key wins.
bjson::value toDom(const Node& n) {
    switch (n.type) {
        case Type::kNull:
            return nullptr;
        case Type::kBool:
            return n.boolean;
        case Type::kNumber: {
            boost::system::error_code ec;
            bjson::value v = parseAll(n.text, ec);
            fuzzCheck(!ec && v.is_number(), "a number's text parses as that number");
            return v;
        }
        case Type::kString:
            return bjson::string(n.text);
        case Type::kArray: {
            bjson::array a;
            for (const Node& c : n.children) a.push_back(toDom(c));
            return a;
        }
        case Type::kObject: {
            bjson::object o;
            for (std::size_t i = 0; i < n.children.size(); ++i) o[n.keys[i]] = toDom(n.children[i]);
            return o;
        }
    }
    return nullptr;
}

// False when the value holds a number JSON cannot spell (a double that overflowed to infinity).
bool write(Writer& w, const bjson::value& v) {
    switch (v.kind()) {
        case bjson::kind::null:
            w.null();
            break;
        case bjson::kind::bool_:
            w.boolean(v.get_bool());
            break;
        case bjson::kind::int64:
            w.integer(v.get_int64());
            break;
        case bjson::kind::double_:
            if (!std::isfinite(v.get_double())) return false;
            w.raw(bjson::serialize(v));
            break;
        case bjson::kind::uint64:
            w.raw(bjson::serialize(v));
            break;
        case bjson::kind::string:
            w.string(v.get_string());
            break;
        case bjson::kind::array:
            w.beginArray();
            for (const auto& e : v.get_array()) {
                if (!write(w, e)) return false;
            }
            w.endArray();
            break;
        case bjson::kind::object:
            w.beginObject();
            for (const auto& m : v.get_object()) {
                w.key(m.key());
                if (!write(w, m.value())) return false;
            }
            w.endObject();
            break;
    }
    return true;
}

// Equality, except for doubles: Boost.JSON 1.81 reads long decimal numbers with a small
// rounding error (so the shortest spelling of a double need not read back to the same bits),
// and reads "0e400" as NaN.
bool sameValue(const bjson::value& a, const bjson::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double();
        const double y = b.get_double();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y || std::fabs(x - y) <= std::fabs(x) * 1e-14;
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!sameValue(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (const auto& m : x) {
            const auto* other = y.if_contains(m.key());
            if (!other || !sameValue(m.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Replies are embedded in HTML: none of these may appear unescaped.
bool isHtmlSafe(std::string_view s) {
    return s.find_first_of("<>&") == std::string_view::npos &&
           s.find("\xE2\x80\xA8") == std::string_view::npos &&
           s.find("\xE2\x80\xA9") == std::string_view::npos;
}

void checkWriterRoundTrip(const bjson::value& dom) {
    Writer w;
    if (!write(w, dom)) return;
    const std::string out = w.take();
    fuzzCheck(isHtmlSafe(out) && isValidUtf8(out), "writer output is HTML-safe UTF-8");
    boost::system::error_code ec;
    const bjson::value back = parseAll(out, ec);
    fuzzCheck(!ec, "writer output parses");
    fuzzCheck(sameValue(back, dom), "writer output parses back to the value written");
}

// Any bytes become a JSON string holding them, with each invalid byte as U+FFFD.
void checkEscaping(std::string_view bytes) {
    std::string out;
    appendEscaped(out, bytes);
    fuzzCheck(isHtmlSafe(out), "escaped string is HTML-safe");
    boost::system::error_code ec;
    const bjson::value back = parseAll(out, ec);
    fuzzCheck(!ec && back.is_string(), "escaped string parses as a string");
    fuzzCheck(back.get_string() == sanitizeUtf8(bytes), "escaped string keeps its text");
}

}  // namespace
}  // namespace wgk::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wgk::json;
    using wgk::base::testing::fuzzCheck;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    checkEscaping(body);

    Walk<false> full;
    const auto decoded = decode(body, full);
    if (decoded) {
        Walk<true> sparse;
        fuzzCheck(decode(body, sparse).has_value(), "skipping decodes what reading decodes");
        fuzzCheck(sparse.node == withOddChildrenNull(full.node), "skip lands where reading does");
    }

    const auto dom = parseOne(body);
    if (!dom) {
        // The DOM refuses invalid UTF-8 that the decoder replaces; otherwise both must fail.
        fuzzCheck(!decoded || !isValidUtf8(body), "decoder accepts only what parseOne does");
        return 0;
    }
    fuzzCheck(decoded.has_value(), "decoder reads what parseOne reads");
    fuzzCheck(sameValue(toDom(full.node), *dom), "decoder and parseOne see the same value");
    checkWriterRoundTrip(*dom);
    return 0;
}
