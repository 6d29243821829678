#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wgk::store::detail {

/// Rows in COPY's text format, appended field by field to a caller's buffer.
class CopyText {
public:
    explicit CopyText(std::string& out) : out_(out) {}

    void text(std::string_view s);
    /// NULL for an empty text: the column's "none".
    void textOrNull(std::string_view s);
    void integer(std::int64_t v);
    void null();
    void endRow();

private:
    void separate();

    std::string& out_;
    bool rowStarted_ = false;
};

}  // namespace wgk::store::detail
