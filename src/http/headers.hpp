#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wgk::http {

/// Header fields in arrival (or insertion) order; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    /// The first value of the field, or "" when it is absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    /// Replaces every field of that name with one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    /// Adds the field in front of all others.
    void prepend(std::string_view name, std::string_view value);
    /// Adds the field only when none of that name is there.
    void addIfAbsent(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace wgk::http
