#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Hex digits of bytes and code points: digests, random ids, JSON "\u" escapes, percent-encoding.

namespace wgk::base {

enum class HexCase { kLower, kUpper };

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

/// Appends the two hex digits of `b`, high nibble first.
inline void appendHexByte(std::string& out, unsigned char b, HexCase letters = HexCase::kLower) {
    const std::string_view digits = letters == HexCase::kLower ? kLowerHexDigits : kUpperHexDigits;
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

/// Appends the low `count` nibbles of `v` in lower-case hex, most significant first: four for a
/// JSON "\u" escape.
inline void appendHexDigits(std::string& out, std::uint32_t v, int count) {
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kLowerHexDigits[(v >> shift) & 0xF]);
    }
}

/// The lower-case hex of `bytes`, two digits a byte.
inline std::string hexEncode(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const unsigned char b : bytes) appendHexByte(out, b);
    return out;
}

/// The same of bytes held in a string.
inline std::string hexEncode(std::string_view bytes) {
    return hexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace wgk::base
