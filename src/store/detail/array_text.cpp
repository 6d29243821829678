/*
 * Builds a PostgreSQL array literal in a string that starts as "{", so a length above 1 means that
 * an earlier element needs a comma after it.
 */
#include "store/detail/array_text.hpp"

#include <charconv>

namespace wgk::store::detail {

void ArrayText::text(std::string_view s) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '"' && s[i] != '\\') continue;
        out_.append(s.substr(start, i - start));
        out_ += '\\';
        // The quote or backslash itself stays in the pending stretch and is copied after its
        // escape.
        start = i;
    }
    out_.append(s.substr(start));
    out_ += '"';
}

void ArrayText::integer(std::int64_t v) {
    if (out_.size() > 1) out_ += ',';
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

std::string ArrayText::finish() {
    out_ += '}';
    std::string done;
    done.swap(out_);
    // push_back, not = "{": GCC 12 warns falsely (-Wrestrict) on that assignment when optimising.
    out_.push_back('{');
    return done;
}

}  // namespace wgk::store::detail
