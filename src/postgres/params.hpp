#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wgk::postgres {

/// Positional text parameters ($1, $2 ...) of one statement. Values are copied in, so the
/// object may be built from temporaries; it must stay alive until the call it is passed to
/// has finished.
class Params {
public:
    Params& add(std::string_view v);
    Params& add(const std::string& v) { return add(std::string_view(v)); }
    /// Takes the text over: large values (array literals of megabytes) are not copied again.
    Params& add(std::string&& v);
    // Without this overload a string literal would convert to bool.
    Params& add(const char* v) { return add(std::string_view(v)); }
    Params& add(bool v);
    template <std::integral T>
    requires(!std::same_as<T, bool>) Params& add(T v) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        return add(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    }
    /// An empty optional is SQL NULL.
    Params& add(std::optional<std::string_view> v);
    Params& addNull();

    std::size_t size() const { return values_.size(); }
    bool isNull(std::size_t i) const { return !values_[i].has_value(); }
    std::string_view value(std::size_t i) const {
        return values_[i] ? std::string_view(*values_[i]) : std::string_view();
    }

    /// libpq's value array: nullptr for NULL, otherwise NUL-terminated text. Valid until the
    /// next add.
    std::vector<const char*> pointers() const;

private:
    std::vector<std::optional<std::string>> values_;
};

/// How a pipeline's statements share transactions: all in one (one sync at the end; a failure
/// skips the rest), or each in its own as if sent alone. Either way, unless the statements
/// change the isolation level, each sees what was committed before it started.
enum class PipelineSync { kOnce, kEach };

/// One statement of a pipeline: its text (a constant that outlives the call) and parameters.
struct Statement {
    std::string_view sql;
    Params params;
};

}  // namespace wgk::postgres
