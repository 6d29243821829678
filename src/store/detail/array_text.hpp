#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wgk::store::detail {

/// The text form of one PostgreSQL array parameter ("{...}"), built element by element.
/// Every text element is quoted, so "" and "NULL" stay strings.
class ArrayText {
public:
    void text(std::string_view s);
    void integer(std::int64_t v);
    std::size_t size() const { return out_.size(); }
    /// The finished literal; the builder is empty afterwards.
    std::string finish();

private:
    std::string out_ = "{";
};

/// Splits [0, count) into consecutive runs whose summed `bytes(i)` stays under `budget` (a
/// single larger element gets a run of its own), so that one statement's parameters stay
/// bounded in memory however large the request is.
template <class F>
std::vector<std::pair<std::size_t, std::size_t>> splitByBytes(std::size_t count,
                                                              std::size_t budget,
                                                              F bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t start = 0;
    std::size_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t b = bytes(i);
        if (i > start && sum + b > budget) {
            runs.emplace_back(start, i);
            start = i;
            sum = 0;
        }
        sum += b;
    }
    if (start < count) runs.emplace_back(start, count);
    return runs;
}

}  // namespace wgk::store::detail
