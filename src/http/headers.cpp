#include "http/headers.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace wgk::http {

std::string_view Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (base::equalsIgnoringAsciiCase(n, name)) return v;
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) {
        return base::equalsIgnoringAsciiCase(f.first, name);
    });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_) {
        if (base::equalsIgnoringAsciiCase(n, name)) out.emplace_back(v);
    }
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

// A reply gathers about eight fields on its way out through the middleware; growing the
// vector one step at a time would move every string several times per request.
constexpr std::size_t kTypicalFields = 8;

void Headers::add(std::string_view name, std::string_view value) {
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::prepend(std::string_view name, std::string_view value) {
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.emplace(fields_.begin(), std::string(name), std::string(value));
}

void Headers::addIfAbsent(std::string_view name, std::string_view value) {
    if (!has(name)) add(name, value);
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_,
                  [&](const Field& f) { return base::equalsIgnoringAsciiCase(f.first, name); });
}

}  // namespace wgk::http
