/*
 * Builds JSON text by appending to one string, with no tree in between. Escaping copies stretches
 * that need no change in one append and breaks off only where something must be replaced. Besides
 * its output, Writer keeps one flag that says whether a comma is due: opening a container or
 * writing a key clears it, a finished value or container sets it. Nesting is not checked, so the
 * caller must balance begin and end calls and write one value after each key.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "base/hex.hpp"
#include "json/utf8.hpp"

namespace wgk::json {

namespace {

// Four digits are enough, with no surrogate pairs, because the callers pass only ASCII characters,
// U+2028 and U+2029.
void appendUnicodeEscape(std::string& out, char32_t c) {
    out += "\\u";
    base::appendHexDigits(out, c, 4);
}

// Bytes that end a plain run: controls, the quote, the backslash, the three that matter inside
// HTML, and every byte of a multi-byte sequence, which is checked on its own. A table keeps the
// scan of plain text, nearly all of it, to one load a byte.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0; c < t.size(); ++c) {
        t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    }
    return t;
}();

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    appendEscapedText(out, s);
    out += '"';
}

void appendEscapedText(std::string& out, std::string_view s) {
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!kSpecial[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const Rune r = decodeRune(s.substr(i));
            const bool invalid = r.value == kInvalidRune && r.size == 1;
            // Other valid sequences stay in the run: i passes the whole sequence while start stays
            // put, so they are copied later with their neighbours.
            if (!invalid && r.value != 0x2028 && r.value != 0x2029) {
                i += r.size;
                continue;
            }
            out.append(s.substr(start, i - start));
            if (invalid) {
                // One escape per bad byte: a text ending in the cut-off sequence E2 80 gives two
                // of them.
                out += "\\ufffd";
            } else {
                appendUnicodeEscape(out, r.value);
            }
            i += r.size;
            start = i;
            continue;
        }
        out.append(s.substr(start, i - start));
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                appendUnicodeEscape(out, c);
                break;
        }
        ++i;
        start = i;
    }
    // Copies the tail after the last escape. When that escape ended the text, start equals
    // s.size(), for which substr gives an empty view.
    out.append(s.substr(start));
}

// For [1,2] the first value finds the flag clear and sets it, so the second puts the comma before
// itself. After a key the flag is clear too, which keeps a comma from following the colon.
void Writer::beforeValue() {
    if (needComma_) out_ += ',';
    needComma_ = true;
}

void Writer::beginObject() {
    beforeValue();
    out_ += '{';
    needComma_ = false;
}

// Setting the flag matters for an empty object: beginObject() left it clear, and the next sibling
// still needs its comma.
void Writer::endObject() {
    out_ += '}';
    needComma_ = true;
}

void Writer::beginArray() {
    beforeValue();
    out_ += '[';
    needComma_ = false;
}

void Writer::endArray() {
    out_ += ']';
    needComma_ = true;
}

void Writer::key(std::string_view k) {
    if (needComma_) out_ += ',';
    appendEscaped(out_, k);
    out_ += ':';
    // The value that follows belongs to this key and takes no comma.
    needComma_ = false;
}

// A quote, backslash or control character in k would go out as it is and break the JSON.
void Writer::plainKey(std::string_view k) {
    if (needComma_) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
    needComma_ = false;
}

void Writer::string(std::string_view s) {
    beforeValue();
    appendEscaped(out_, s);
}

void Writer::integer(std::int64_t v) {
    beforeValue();
    // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room and
    // its error code needs no look.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void Writer::boolean(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
}

void Writer::null() {
    beforeValue();
    out_ += "null";
}

// The text must be one complete value; even an empty one counts as written and makes the next
// sibling add a comma.
void Writer::raw(std::string_view json) {
    beforeValue();
    out_ += json;
}

// Leaves an empty string and a clear flag, so the same Writer can start another document.
std::string Writer::take() {
    needComma_ = false;
    return std::exchange(out_, {});
}

}  // namespace wgk::json
