/*
 * Stores each parameter as owned text, or as an empty optional for NULL; the bool and optional
 * overloads end up in the text one.
 */
#include "postgres/params.hpp"

#include <utility>

namespace wgk::postgres {

Params& Params::add(std::string_view v) {
    values_.emplace_back(std::string(v));
    return *this;
}

Params& Params::add(std::string&& v) {
    values_.emplace_back(std::move(v));
    return *this;
}

Params& Params::add(bool v) {
    return add(std::string_view(v ? "true" : "false"));
}

Params& Params::add(std::optional<std::string_view> v) {
    if (!v) return addNull();
    return add(*v);
}

Params& Params::addNull() {
    values_.emplace_back(std::nullopt);
    return *this;
}

std::vector<const char*> Params::pointers() const {
    std::vector<const char*> out;
    out.reserve(values_.size());
    for (const auto& v : values_) {
        // c_str() points into values_, whose strings may move when an add reallocates the vector.
        out.push_back(v ? v->c_str() : nullptr);
    }
    return out;
}

}  // namespace wgk::postgres
