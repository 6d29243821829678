/*
 * Renders arbitrary bytes as a double-quoted, printable string. The walk goes left to right: an
 * ASCII byte is settled at once, as a short escape, as \x with two digits or as itself, while a
 * byte from 0x80 up goes through decodeRune, whose size says how far to move. The output is not
 * JSON, which has no \a, \v or \x escape.
 */
#include "json/quote.hpp"

#include "base/hex.hpp"
#include "json/utf8.hpp"

namespace wgk::json {

namespace {

// Code points that print as nothing or move the text: C1 controls, spaces other than the
// ASCII one, separators and common format characters.
bool isInvisible(char32_t r) {
    return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
           (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) || r == 0x3000 ||
           r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond this.
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // Stepping here, before the switch, lets each case continue straight to the next byte.
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    continue;
                case '\\':
                    out += "\\\\";
                    continue;
                case '\a':
                    out += "\\a";
                    continue;
                case '\b':
                    out += "\\b";
                    continue;
                case '\f':
                    out += "\\f";
                    continue;
                case '\n':
                    out += "\\n";
                    continue;
                case '\r':
                    out += "\\r";
                    continue;
                case '\t':
                    out += "\\t";
                    continue;
                case '\v':
                    out += "\\v";
                    continue;
                default:
                    break;
            }
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                base::appendHexDigits(out, c, 2);
            } else {
                out += static_cast<char>(c);
            }
            continue;
        }
        const Rune r = decodeRune(s.substr(i));
        // The size tells a bad byte from a genuine U+FFFD in the text, which decodes with size 3
        // and is copied unchanged.
        if (r.value == kInvalidRune && r.size == 1) {
            out += "\\x";
            base::appendHexDigits(out, c, 2);
        } else if (isInvisible(r.value)) {
            out += r.value < 0x10000 ? "\\u" : "\\U";
            base::appendHexDigits(out, r.value, r.value < 0x10000 ? 4 : 8);
        } else {
            out.append(s.substr(i, r.size));
        }
        i += r.size;
    }
    out += '"';
    return out;
}

}  // namespace wgk::json
