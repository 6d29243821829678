/*
 * Decodes cells of a libpq text-format result on demand: int64() and boolean() parse the view that
 * text() returns, so no cell is copied. Views point into the libpq result and hold only while it
 * lives.
 */
#include "postgres/rows.hpp"

#include <charconv>

namespace wgk::postgres {

std::string_view Rows::text(int r, int c) const {
    // NULL has length 0, like the empty text.
    const int len = PQgetlength(res_.get(), r, c);
    if (len == 0) return {};
    return std::string_view(PQgetvalue(res_.get(), r, c), static_cast<std::size_t>(len));
}

base::Result<std::int64_t> Rows::int64(int r, int c) const {
    if (isNull(r, c)) {
        return base::Error(base::Errc::kInvalid,
                           "column " + std::to_string(c) + " is NULL, want an integer");
    }
    const std::string_view t = text(r, c);
    std::int64_t v = 0;
    // from_chars stops at the first foreign character, so ptr must reach the end: "12a" yields 12
    // but is refused. A value too large sets ec.
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size()) {
        return base::Error(base::Errc::kInvalid,
                           "column " + std::to_string(c) + " is not an integer");
    }
    return v;
}

base::Result<bool> Rows::boolean(int r, int c) const {
    const std::string_view t = text(r, c);
    if (!isNull(r, c) && t == "t") return true;
    if (!isNull(r, c) && t == "f") return false;
    return base::Error(base::Errc::kInvalid, "column " + std::to_string(c) + " is not a boolean");
}

std::int64_t Rows::affected() const {
    if (!res_) return 0;
    const std::string_view t = PQcmdTuples(res_.get());
    std::int64_t v = 0;
    // A command without a row count gives an empty string, which leaves v at 0.
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

std::string_view Rows::commandTag() const {
    return res_ ? PQcmdStatus(res_.get()) : "";
}

Row Rows::row(int r) const {
    return Row(*this, r);
}

}  // namespace wgk::postgres
