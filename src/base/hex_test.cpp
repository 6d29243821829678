/*
 * Checks the hex helpers over all 256 byte values, in both letter cases, and with digit counts
 * below and above what the value needs.
 */
#include "base/hex.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace wgk::base {
namespace {

TEST(Hex, EncodesEveryByteAsTwoDigits) {
    std::array<unsigned char, 256> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    const std::string hex = hexEncode(all);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    // Byte i starts at offset 2 * i; these three bytes cross from 0f to 10, where the high nibble
    // changes.
    EXPECT_EQ(hex.substr(2 * 0x0f, 6), "0f1011");
    EXPECT_EQ(hex.substr(2 * 0x9e, 6), "9e9fa0");
    EXPECT_EQ(hex.substr(2 * 0xf8), "f8f9fafbfcfdfeff");
    EXPECT_EQ(hexEncode(std::span<const unsigned char>()), "");
    // The explicit length keeps the leading zero byte, at which a C string would end.
    EXPECT_EQ(hexEncode(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
}

TEST(Hex, ByteInEitherCase) {
    std::string out;
    appendHexByte(out, 0xab);
    appendHexByte(out, 0xab, HexCase::kUpper);
    appendHexByte(out, 0x0f, HexCase::kUpper);
    EXPECT_EQ(out, "abAB0F");
}

TEST(Hex, DigitsKeepLeadingZerosAndDropHigherNibbles) {
    struct Case {
        std::uint32_t v;
        int count;
        const char* want;
    };
    const Case cases[] = {
        {0x7, 2, "07"},
        {0x2028, 4, "2028"},
        {0xfeff, 4, "feff"},
        {0x1f600, 4, "f600"},
        {0x1f600, 8, "0001f600"},
        {0xffffffff, 8, "ffffffff"},
    };
    for (const auto& c : cases) {
        // Starts with text already in place to show that digits are appended; 0x1f600 cut to four
        // digits leaves f600.
        std::string out = "\\u";
        appendHexDigits(out, c.v, c.count);
        EXPECT_EQ(out, std::string("\\u") + c.want) << c.v;
    }
}

}  // namespace
}  // namespace wgk::base
