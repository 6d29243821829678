#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wgk::json {

/// One decoded code point and the bytes it took. An invalid or truncated sequence, an overlong
/// form or a surrogate decodes as {kInvalidRune, 1}, so each bad byte is replaced on its own.
struct Rune {
    char32_t value;
    std::size_t size;
};

inline constexpr char32_t kInvalidRune = 0xFFFD;

inline Rune decodeRune(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    const Rune bad{kInvalidRune, 1};
    std::size_t size = 0;
    char32_t value = 0;
    // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return bad;
    }
    if (s.size() < size) return bad;
    for (std::size_t i = 1; i < size; ++i) {
        const unsigned char b = byte(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return bad;
        value = (value << 6) | (b & 0x3F);
    }
    return {value, size};
}

inline void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

/// True when every byte of s is part of a valid sequence.
inline bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Rune r = decodeRune(s.substr(i));
        if (r.value == kInvalidRune && r.size == 1) return false;
        i += r.size;
    }
    return true;
}

/// s with every invalid byte replaced by U+FFFD.
inline std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = decodeRune(s.substr(i));
        if (r.value == kInvalidRune && r.size == 1) {
            appendRune(out, kInvalidRune);
        } else {
            out.append(s.substr(i, r.size));
        }
        i += r.size;
    }
    return out;
}

}  // namespace wgk::json
