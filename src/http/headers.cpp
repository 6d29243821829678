/*
 * Lookups scan the slots in order and compare names without regard to case, building views into
 * the shared text buffer. Insertion goes through store, which appends the name and value to that
 * buffer and hands back a slot; the caller then places the slot, and that alone fixes the field's
 * position. Erasing drops slots and leaves the text alone.
 */
#include "http/headers.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/text.hpp"

namespace wgk::http {

namespace {

// A reply gathers about eight fields and 300 bytes on its way out through the middleware.
constexpr std::size_t kTypicalFields = 8;
constexpr std::size_t kTypicalText = 320;

}  // namespace

// Order counts here, and names compare byte for byte, unlike in the lookups: "Vary" and "vary"
// make two lists unequal.
bool Headers::Fields::operator==(const Fields& o) const {
    if (size() != o.size()) return false;
    for (auto a = begin(), b = o.begin(); a != end(); ++a, ++b) {
        if (!(*a == *b)) return false;
    }
    return true;
}

std::string_view Headers::get(std::string_view name) const {
    for (const Slot& s : slots_) {
        const Field f = field(s);
        if (base::equalsIgnoringAsciiCase(f.first, name)) return f.second;
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) {
        return base::equalsIgnoringAsciiCase(field(s).first, name);
    });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Slot& s : slots_) {
        const Field f = field(s);
        if (base::equalsIgnoringAsciiCase(f.first, name)) out.push_back(f.second);
    }
    return out;
}

Headers::Slot Headers::store(std::string_view name, std::string_view value) {
    // A name or value taken from these headers would move when the text grows.
    const auto inside = [this](std::string_view v) {
        return !v.empty() && v.data() >= text_.data() && v.data() < text_.data() + text_.size();
    };
    if (inside(name) || inside(value)) {
        const std::string n(name), v(value);
        // The copies lie outside text_, so the second call skips this branch and the recursion
        // ends there.
        return store(n, v);
    }
    // Slots hold 32-bit offsets. Checking before the first append means a throw leaves the
    // existing fields untouched.
    if (text_.size() + name.size() + value.size() > UINT32_MAX) {
        throw std::length_error("http: header fields too large");
    }
    if (text_.capacity() < kTypicalText) text_.reserve(kTypicalText);
    if (slots_.capacity() == 0) slots_.reserve(kTypicalFields);
    Slot s{};
    s.nameAt = static_cast<std::uint32_t>(text_.size());
    s.nameLen = static_cast<std::uint32_t>(name.size());
    text_.append(name);
    s.valueAt = static_cast<std::uint32_t>(text_.size());
    s.valueLen = static_cast<std::uint32_t>(value.size());
    text_.append(value);
    return s;
}

void Headers::set(std::string_view name, std::string_view value) {
    // The new slot is not in slots_ yet, so the erase below cannot remove it. Erasing by the
    // stored name is sound because erase never alters text_. A replaced field ends up last, not in
    // its old place.
    const Slot s = store(name, value);
    erase(field(s).first);
    slots_.push_back(s);
}

void Headers::add(std::string_view name, std::string_view value) {
    slots_.push_back(store(name, value));
}

void Headers::prepend(std::string_view name, std::string_view value) {
    const Slot s = store(name, value);
    slots_.insert(slots_.begin(), s);
}

void Headers::addIfAbsent(std::string_view name, std::string_view value) {
    if (!has(name)) add(name, value);
}

void Headers::erase(std::string_view name) {
    std::erase_if(
        slots_, [&](const Slot& s) { return base::equalsIgnoringAsciiCase(field(s).first, name); });
}

}  // namespace wgk::http
