#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace wgk::postgres::detail {

/// Lets an unordered container of strings be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/// The statements prepared on one connection, by their text, for the connection's life.
class StatementCache {
public:
    /// Beyond this many, rare statements run unnamed rather than pile up on the server.
    static constexpr std::size_t kCapacity = 256;

    /// The server-side name of `sql`, or nullptr when it is not prepared.
    const char* find(std::string_view sql) const {
        auto it = names_.find(sql);
        return it == names_.end() ? nullptr : it->second.c_str();
    }
    bool isFull() const { return names_.size() >= kCapacity; }
    /// A name no statement of this connection has had.
    std::string nextName() { return "wgk_" + std::to_string(++named_); }
    /// Records that the server has prepared `sql` as `name`; returns the name.
    const char* add(std::string_view sql, std::string name) {
        return names_.emplace(sql, std::move(name)).first->second.c_str();
    }
    void forget(std::string_view sql) {
        if (auto it = names_.find(sql); it != names_.end()) names_.erase(it);
    }

private:
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
    unsigned long named_ = 0;
};

}  // namespace wgk::postgres::detail
