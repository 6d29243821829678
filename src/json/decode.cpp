/*
 * Turns a request body into a flat list of tokens and lets a forward-only cursor decode records
 * from it. The Boost.JSON event parser drives a handler that appends tokens to a Document; text
 * tokens point into the body where possible and into the document's arena otherwise, and a
 * container's token knows where its end token is. Readers then advance through that list by index,
 * and decodeObject matches the keys it meets against a member table and lets the matching member
 * consume the value. The body and the Document must both outlive the views handed out, so decoding
 * finishes inside decodeBody.
 */
#include "json/decode.hpp"

#include <cassert>
#include <charconv>
#include <limits>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "base/asio.hpp"
#include "json/detail/document.hpp"
#include "json/keys.hpp"
#include "json/quote.hpp"
#include "json/utf8.hpp"

namespace wgk::json {

namespace detail {

// Builds a Document from parser events. Strings that arrive whole, unescaped and valid are
// referenced in the body; all others are copied to the arena, invalid UTF-8 replaced.
class TapeHandler {
public:
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    // push narrows a text's size to 32 bits, so strings and keys are capped at that range here.
    static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();

    explicit TapeHandler(Document& doc) : doc_(doc) {}

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code&) { return open(Token::Kind::kObject); }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        return close(Token::Kind::kObjectEnd);
    }
    bool on_array_begin(boost::system::error_code&) { return open(Token::Kind::kArray); }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        return close(Token::Kind::kArrayEnd);
    }

    bool on_key_part(bjson::string_view s, std::size_t, boost::system::error_code&) {
        return part(s);
    }
    // Keys and strings are checked for UTF-8; numbers pass false below because their grammar is
    // pure ASCII.
    bool on_key(bjson::string_view s, std::size_t, boost::system::error_code&) {
        return text(Token::Kind::kKey, s, true);
    }
    bool on_string_part(bjson::string_view s, std::size_t, boost::system::error_code&) {
        return part(s);
    }
    bool on_string(bjson::string_view s, std::size_t, boost::system::error_code&) {
        return text(Token::Kind::kString, s, true);
    }
    bool on_number_part(bjson::string_view s, boost::system::error_code&) { return part(s); }
    // The converted value is dropped and only the spelling kept, so readNumberText can return it
    // exactly and readInt64 can tell 1 from 1.0.
    bool on_int64(std::int64_t, bjson::string_view s, boost::system::error_code&) {
        return text(Token::Kind::kNumber, s, false);
    }
    bool on_uint64(std::uint64_t, bjson::string_view s, boost::system::error_code&) {
        return text(Token::Kind::kNumber, s, false);
    }
    bool on_double(double, bjson::string_view s, boost::system::error_code&) {
        return text(Token::Kind::kNumber, s, false);
    }
    bool on_bool(bool b, boost::system::error_code&) {
        return push(b ? Token::Kind::kTrue : Token::Kind::kFalse);
    }
    bool on_null(boost::system::error_code&) { return push(Token::Kind::kNull); }
    bool on_comment_part(bjson::string_view, boost::system::error_code&) { return true; }
    bool on_comment(bjson::string_view, boost::system::error_code&) { return true; }

private:
    bool push(Token::Kind kind, bool inArena = false, std::size_t size = 0, std::size_t off = 0) {
        doc_.tokens_.push_back(Token{kind, inArena, static_cast<std::uint32_t>(size), off});
        return true;
    }
    bool open(Token::Kind kind) {
        // Taken before the push, so this is the index the container's own token is about to get.
        open_.push_back(doc_.tokens_.size());
        return push(kind);
    }
    bool close(Token::Kind kind) {
        // Points the opening token at its end token, pushed just below. For [1,2] the tokens are
        // array 0, numbers 1 and 2, end 3, so token 0 gets offset 3. Reader::skip relies on this.
        doc_.tokens_[open_.back()].offset = doc_.tokens_.size();
        open_.pop_back();
        return push(kind);
    }
    bool part(bjson::string_view s) {
        partial_.append(s.data(), s.size());
        return true;
    }
    // Finishes a key, string or number whose earlier pieces, if any, are in partial_; last is the
    // final piece.
    bool text(Token::Kind kind, bjson::string_view last, bool checkUtf8) {
        const std::string_view body = doc_.body_;
        const std::string_view s(last.data(), last.size());
        // Text can be referenced only if it came in one piece and lies within the body. Unescaped
        // text sits in the parser's own buffer, outside that range, and must be copied before the
        // buffer is reused.
        const bool inBody = partial_.empty() && !body.empty() && s.data() >= body.data() &&
                            s.data() + s.size() <= body.data() + body.size();
        if (inBody && (!checkUtf8 || isValidUtf8(s))) {
            return push(kind, false, s.size(), static_cast<std::size_t>(s.data() - body.data()));
        }
        // Also right when partial_ is empty: it then holds just this piece, so both cases share
        // the copy below. UTF-8 is checked on the joined text because a multi-byte character may
        // be split between pieces.
        partial_.append(s);
        // An offset, not a pointer, since the arena may reallocate as later texts are added.
        const std::size_t off = doc_.arena_.size();
        if (checkUtf8 && !isValidUtf8(partial_)) {
            doc_.arena_ += sanitizeUtf8(partial_);
        } else {
            doc_.arena_ += partial_;
        }
        // The next text must start empty, or it would be joined to this one and denied a reference
        // into the body.
        partial_.clear();
        const std::size_t size = doc_.arena_.size() - off;
        if (size > std::numeric_limits<std::uint32_t>::max()) return false;
        return push(kind, true, size, off);
    }

    Document& doc_;
    // Token indexes of the containers still open, innermost last; close pops the one it completes.
    std::vector<std::size_t> open_;
    // Pieces of the text being received; empty between texts.
    std::string partial_;
};

namespace {

// Deep enough for any body this service takes, shallow enough to bound the parser's stack.
constexpr std::size_t kMaxDepth = 1000;

base::Error invalid(std::string message) {
    return base::Error(base::Errc::kInvalid, std::move(message));
}

}  // namespace

base::Result<Document> Document::parse(std::string_view body) {
    Document doc;
    // Set before parsing, because the handler compares piece addresses with it. Only a view is
    // kept: the caller's body must outlive the Document.
    doc.body_ = body;
    // Typical bodies spend 8 to 10 bytes per token; start at half that and let it grow once.
    doc.tokens_.reserve(body.size() / 16 + 4);
    bjson::parse_options opt;
    opt.max_depth = kMaxDepth;
    // Invalid UTF-8 is replaced, not refused, by the handler.
    opt.allow_invalid_utf8 = true;
    // The arguments after the options are forwarded to the TapeHandler constructor, so tokens go
    // straight into doc.
    bjson::basic_parser<TapeHandler> parser(opt, doc);
    boost::system::error_code ec;
    // more=false: the input ends here, so a number at the very end is complete and the parser
    // stops right after the first value without looking at what follows.
    parser.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        // A blank body gets its own message; a truncated one such as {"a":1 is incomplete too, but
        // has other characters and takes the general message.
        if (ec == bjson::error::incomplete && body.find_first_not_of(" \t\r\n") == body.npos) {
            return invalid("invalid JSON: empty body");
        }
        return invalid("invalid JSON: " + ec.message());
    }
    return doc;
}

// The target's type is erased to void* so that the decode template stays a thin wrapper; fn casts
// it back.
base::Result<void> decodeBody(std::string_view body,
                              base::Result<void> (*fn)(Reader&, void*),
                              void* target) {
    // Lives until fn has returned, which is as long as views into its arena are valid.
    auto doc = Document::parse(body);
    if (!doc) return doc.error();
    Reader r(*doc);
    return fn(r, target);
}

base::Error elementError(std::size_t index, base::Error cause) {
    return base::wrap("[" + std::to_string(index) + "]", std::move(cause));
}

}  // namespace detail

namespace {

const char* typeName(Type t) {
    switch (t) {
        case Type::kNull:
            return "null";
        case Type::kBool:
            return "boolean";
        case Type::kNumber:
            return "number";
        case Type::kString:
            return "string";
        case Type::kArray:
            return "array";
        case Type::kObject:
            return "object";
    }
    return "value";
}

}  // namespace

base::Error typeError(const char* want, Type got) {
    return base::Error(base::Errc::kInvalid,
                       std::string("want a JSON ") + want + ", got " + typeName(got));
}

// Not symmetric: only jsonKey, the spelling from the body, has its non-ASCII characters decoded,
// while key is compared byte by byte.
bool equalFold(std::string_view jsonKey, std::string_view key) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto lower = [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
    };
    while (i < jsonKey.size() && j < key.size()) {
        const auto a = static_cast<unsigned char>(jsonKey[i]);
        const auto b = static_cast<unsigned char>(key[j]);
        if (a < 0x80) {
            if (lower(a) != lower(b)) return false;
            ++i;
            ++j;
            continue;
        }
        const Rune r = decodeRune(jsonKey.substr(i));
        const unsigned char lb = lower(b);
        // The Kelvin sign U+212A folds to k and the long s U+017F to s. They take three and two
        // bytes in jsonKey against one in key, which is why i and j advance separately.
        if ((r.value == 0x212A && lb == 'k') || (r.value == 0x017F && lb == 's')) {
            i += r.size;
            ++j;
            continue;
        }
        // Other non-ASCII bytes must match exactly, so É and é count as different.
        if (a != b) return false;
        ++i;
        ++j;
    }
    // Both must be used up; otherwise one is only a prefix of the other.
    return i == jsonKey.size() && j == key.size();
}

namespace {

using detail::Token;

// Makes two passes so that an exact match wins wherever it stands: with members "Id" and "id", the
// key "id" finds the second. Among matches that differ only in case, the first listed wins.
const Member* findMember(std::span<const Member> members, std::string_view key) {
    for (const Member& m : members) {
        if (m.key() == key) return &m;
    }
    for (const Member& m : members) {
        if (equalFold(key, m.key())) return &m;
    }
    return nullptr;
}

}  // namespace

Type Reader::type() const {
    switch (doc_->at(pos_).kind) {
        case Token::Kind::kObject:
            return Type::kObject;
        case Token::Kind::kArray:
            return Type::kArray;
        case Token::Kind::kString:
            return Type::kString;
        case Token::Kind::kNumber:
            return Type::kNumber;
        case Token::Kind::kTrue:
        case Token::Kind::kFalse:
            return Type::kBool;
        case Token::Kind::kNull:
            return Type::kNull;
        // These tokens are not values; nextKey and nextElement consume them, so the cursor rests
        // on one only between values.
        case Token::Kind::kKey:
        case Token::Kind::kObjectEnd:
        case Token::Kind::kArrayEnd:
            break;
    }
    assert(false && "reader is not on a value");
    return Type::kNull;
}

base::Result<std::string_view> Reader::readString() {
    const Token& t = doc_->at(pos_);
    // On a mismatch the cursor stays put, so the value can still be inspected or skipped.
    if (t.kind != Token::Kind::kString) return typeError("string", type());
    ++pos_;
    return doc_->text(t);
}

base::Result<bool> Reader::readBool() {
    const Token& t = doc_->at(pos_);
    if (t.kind != Token::Kind::kTrue && t.kind != Token::Kind::kFalse) {
        return typeError("boolean", type());
    }
    ++pos_;
    return t.kind == Token::Kind::kTrue;
}

base::Result<std::string_view> Reader::readNumberText() {
    const Token& t = doc_->at(pos_);
    if (t.kind != Token::Kind::kNumber) return typeError("number", type());
    ++pos_;
    return doc_->text(t);
}

base::Result<std::int64_t> Reader::readInt64() {
    auto text = readNumberText();
    if (!text) return text.error();
    std::int64_t v = 0;
    const char* end = text->data() + text->size();
    const auto res = std::from_chars(text->data(), end, v);
    // Checked first, since from_chars reports range separately: 9223372036854775808 ends here.
    if (res.ec == std::errc::result_out_of_range) {
        return detail::invalid("number " + std::string(*text) + " does not fit a 64-bit integer");
    }
    // from_chars stops at the first character that cannot belong to an integer, so 1.5 and 1e3
    // leave res.ptr short of end.
    if (res.ec != std::errc{} || res.ptr != end) {
        return detail::invalid("want an integer, got " + std::string(*text));
    }
    return v;
}

base::Result<void> Reader::beginObject() {
    if (doc_->at(pos_).kind != Token::Kind::kObject) return typeError("object", type());
    ++pos_;
    return {};
}

bool Reader::nextKey(std::string_view& key) {
    // Consumes the token either way. If the caller left the previous value unread, this one is not
    // a key and the assert below fires.
    const Token& t = doc_->at(pos_++);
    if (t.kind == Token::Kind::kObjectEnd) return false;
    assert(t.kind == Token::Kind::kKey);
    key = doc_->text(t);
    return true;
}

base::Result<void> Reader::beginArray() {
    if (doc_->at(pos_).kind != Token::Kind::kArray) return typeError("array", type());
    ++pos_;
    return {};
}

// Does not advance when an element follows, as the token at the cursor is that element itself;
// nextKey, by contrast, has a key token to step over.
bool Reader::nextElement() {
    if (doc_->at(pos_).kind != Token::Kind::kArrayEnd) return true;
    ++pos_;
    return false;
}

void Reader::skip() {
    const Token& t = doc_->at(pos_);
    const bool container = t.kind == Token::Kind::kObject || t.kind == Token::Kind::kArray;
    // A container is left in one jump, however much it holds: for [1,2] at position 0, offset 3
    // leads to position 4, just past the end token.
    pos_ = container ? t.offset + 1 : pos_ + 1;
}

base::Result<void> decodeJson(Reader& r, std::string& out) {
    if (r.isNull()) {
        // The null must still be consumed, or the caller's next nextKey or nextElement would meet
        // it again.
        r.skip();
        return {};
    }
    auto s = r.readString();
    if (!s) return s.error();
    // Copies the text, since the view does not outlast the document.
    out.assign(*s);
    return {};
}

base::Result<void> decodeJson(Reader& r, std::int64_t& out) {
    if (r.isNull()) {
        r.skip();
        return {};
    }
    auto v = r.readInt64();
    if (!v) return v.error();
    out = *v;
    return {};
}

base::Result<void> decodeJson(Reader& r, bool& out) {
    if (r.isNull()) {
        r.skip();
        return {};
    }
    auto v = r.readBool();
    if (!v) return v.error();
    out = *v;
    return {};
}

base::Result<void> decodeJson(Reader& r, Timestamp& out) {
    // Starting from 0 is what makes null store 0 here, where the other overloads leave the target
    // alone.
    base::Result<std::int64_t> ms = 0;
    switch (r.type()) {
        case Type::kNull:
            r.skip();
            break;
        case Type::kString:
            // Dereferenced without a check because type() has just shown a string; the number and
            // boolean cases rely on the same.
            ms = parseTimestamp(*r.readString());
            break;
        case Type::kNumber:
            ms = readTimestamp(*r.readNumberText());
            break;
        case Type::kBool:
            // A boolean is passed on by its spelling, so readTimestamp decides what becomes of it,
            // as for a number.
            ms = readTimestamp(*r.readBool() ? "true" : "false");
            break;
        case Type::kArray:
        case Type::kObject:
            ms = base::wrap("invalid timestamp", typeError("number or string", r.type()));
            break;
    }
    if (!ms) return ms.error();
    // Reached only on success, so a failed read leaves out unchanged.
    out.ms = *ms;
    return {};
}

// Members decoded before a failure keep their new values, so a target may be partly filled when an
// error is returned.
base::Result<void> decodeObject(Reader& r, std::span<const Member> members) {
    if (r.isNull()) {
        r.skip();
        return {};
    }
    if (auto begun = r.beginObject(); !begun) return begun.error();
    std::string_view key;
    while (r.nextKey(key)) {
        const Member* m = findMember(members, key);
        if (m == nullptr) {
            // Steps over the whole value, nested containers included, so the cursor is on the next
            // key or the object's end.
            r.skip();
            continue;
        }
        // The member must consume exactly its value for nextKey to work. The error is labelled
        // with the table's key, not the body's spelling of it.
        if (auto res = m->decode(r); !res) return base::wrap(m->key(), res.error());
    }
    return {};
}

}  // namespace wgk::json
