/*
 * Splits off the sign, then picks a form by magnitude: one ns, µs or ms figure below a second,
 * hours, minutes and seconds from there on. Fractions come from integer division and remainder
 * alone, so no digit is rounded.
 */
#include "base/duration.hpp"

#include <cstdint>

namespace wgk::base {
namespace {

// Writes value / 10^digits with its fraction, trailing zeros (and a bare point) dropped.
void appendScaled(std::string& out, std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) {
        scale *= 10;
    }
    out += std::to_string(value / scale);
    std::uint64_t frac = value % scale;
    if (frac == 0) return;
    std::string fracText = std::to_string(frac);
    // to_string loses the leading zeros of the fraction. For 1.001 s the remainder is 1000000,
    // padded to nine digits as "001000000" and then trimmed to "001".
    fracText.insert(0, static_cast<std::size_t>(digits) - fracText.size(), '0');
    // frac is not zero here, so some digit stops this loop before the text runs empty.
    while (fracText.back() == '0') {
        fracText.pop_back();
    }
    out += '.';
    out += fracText;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    if (count == 0) return "0s";

    // Unsigned magnitude so that the most negative value does not overflow.
    std::uint64_t u =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    std::string out;
    if (count < 0) out += '-';

    constexpr std::uint64_t kMicro = 1000;
    constexpr std::uint64_t kMilli = 1000 * kMicro;
    constexpr std::uint64_t kSecond = 1000 * kMilli;
    if (u < kMicro) return out + std::to_string(u) + "ns";
    if (u < kMilli) {
        appendScaled(out, u, 3);
        return out + "\u00b5s";
    }
    if (u < kSecond) {
        appendScaled(out, u, 6);
        return out + "ms";
    }

    const std::uint64_t totalSeconds = u / kSecond;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // The remainder within the minute stays in nanoseconds: 61.5 s leaves 1500000000, which nine
    // digits turn into "1.5".
    appendScaled(out, u % (60 * kSecond), 9);
    return out + "s";
}

}  // namespace wgk::base
