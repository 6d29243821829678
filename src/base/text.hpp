#pragma once

#include <string>
#include <string_view>

// Trimming and ASCII case folding. Each trim names the white space it removes; the results are
// views into the argument.

namespace wgk::base {

/// Space, \t, \n, \v, \f and \r: the ASCII white space of C's isspace in the "C" locale.
bool isAsciiSpace(char c);

/// Space and \t alone: the optional white space of HTTP fields.
bool isSpaceOrTab(char c);

/// s without leading and trailing ASCII white space (isAsciiSpace).
std::string_view trimAsciiSpace(std::string_view s);

/// s without leading and trailing spaces and tabs; every other byte stays.
std::string_view trimSpaceTab(std::string_view s);

/// s without leading and trailing ASCII white space and the UTF-8 forms of the other Unicode
/// White_Space code points (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000). Bytes are matched as they stand: an invalid sequence stops trimming.
std::string_view trimUnicodeSpace(std::string_view s);

/// A-Z to a-z; every other byte, non-ASCII included, stays.
char toLowerAscii(char c);
std::string toLowerAscii(std::string_view s);

/// Equal after toLowerAscii on both sides: non-ASCII bytes must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// s begins with prefix, compared as equalsIgnoringAsciiCase does.
bool startsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix);

}  // namespace wgk::base
