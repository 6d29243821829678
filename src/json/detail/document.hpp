#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace wgk::json::detail {

/// One parse event. Text lives in the body when it needed no change, else in the arena.
struct Token {
    enum class Kind : std::uint8_t {
        kObject,
        kObjectEnd,
        kArray,
        kArrayEnd,
        kKey,
        kString,
        kNumber,
        kTrue,
        kFalse,
        kNull,
    };
    Kind kind;
    bool inArena;
    std::uint32_t size;
    // Text offset; for kObject and kArray the index of the matching end token.
    std::size_t offset;
};

static_assert(sizeof(Token) <= 16, "a token per value: keep it small for large bodies");

/// The events of the first JSON value of a body, in document order, duplicates kept.
class Document {
public:
    static base::Result<Document> parse(std::string_view body);

    const Token& at(std::size_t i) const { return tokens_[i]; }
    std::string_view text(const Token& t) const {
        const std::string_view from = t.inArena ? std::string_view(arena_) : body_;
        return from.substr(t.offset, t.size);
    }

private:
    friend class TapeHandler;

    std::string_view body_;
    std::vector<Token> tokens_;
    std::string arena_;
};

}  // namespace wgk::json::detail
