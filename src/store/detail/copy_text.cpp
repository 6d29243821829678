/*
 * Writes COPY text rows into the caller's buffer: every field passes through separate(), which
 * puts a tab before all but a row's first, and endRow() resets that state.
 */
#include "store/detail/copy_text.hpp"

#include <charconv>

namespace wgk::store::detail {

void CopyText::separate() {
    if (rowStarted_) out_ += '\t';
    rowStarted_ = true;
}

void CopyText::text(std::string_view s) {
    separate();
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char escaped = 0;
        switch (s[i]) {
            case '\\':
                escaped = '\\';
                break;
            case '\n':
                escaped = 'n';
                break;
            case '\r':
                escaped = 'r';
                break;
            case '\t':
                escaped = 't';
                break;
            default:
                continue;
        }
        out_.append(s.substr(start, i - start));
        out_ += '\\';
        out_ += escaped;
        // Skips the raw character, since a letter stands in for it: a tab becomes a backslash and
        // t.
        start = i + 1;
    }
    out_.append(s.substr(start));
}

void CopyText::textOrNull(std::string_view s) {
    if (s.empty()) {
        null();
    } else {
        text(s);
    }
}

void CopyText::integer(std::int64_t v) {
    separate();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void CopyText::null() {
    separate();
    // Appended directly, because text() would double the backslash and store a plain string
    // instead of NULL.
    out_ += "\\N";
}

void CopyText::endRow() {
    out_ += '\n';
    rowStarted_ = false;
}

}  // namespace wgk::store::detail
