#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wgk::http {

/// Header fields in arrival (or insertion) order; names compare without regard to case.
/// The text of all fields lies in one buffer, so a request or reply with a dozen fields costs
/// two allocations, not two per field. Views it returns last until the next change.
class Headers {
    struct Slot {
        std::uint32_t nameAt, nameLen, valueAt, valueLen;
    };

public:
    struct Field {
        std::string_view first;   // the name
        std::string_view second;  // the value
        bool operator==(const Field&) const = default;
    };

    /// The fields in order, as views into the headers.
    class Fields {
    public:
        class Iterator {
        public:
            Iterator(const Headers& h, std::size_t i) : h_(&h), i_(i) {}
            Field operator*() const { return h_->field(h_->slots_[i_]); }
            Iterator& operator++() {
                ++i_;
                return *this;
            }
            bool operator==(const Iterator& o) const { return i_ == o.i_; }

        private:
            const Headers* h_;
            std::size_t i_;
        };
        explicit Fields(const Headers& h) : h_(h) {}
        Iterator begin() const { return {h_, 0}; }
        Iterator end() const { return {h_, h_.slots_.size()}; }
        std::size_t size() const { return h_.slots_.size(); }
        bool operator==(const Fields& o) const;

    private:
        const Headers& h_;
    };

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

    Fields fields() const { return Fields(*this); }
    bool empty() const { return slots_.empty(); }

private:
    Field field(const Slot& s) const {
        return {std::string_view(text_).substr(s.nameAt, s.nameLen),
                std::string_view(text_).substr(s.valueAt, s.valueLen)};
    }
    Slot store(std::string_view name, std::string_view value);

    std::string text_;  // what erased fields leave here stays until the headers go
    std::vector<Slot> slots_;
};

}  // namespace wgk::http
