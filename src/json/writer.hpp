#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wgk::json {

/// Appends s to out as a JSON string, quotes included. <, >, & and U+2028/U+2029 become \u
/// escapes so a reply is safe inside HTML; each invalid UTF-8 byte becomes \ufffd.
void appendEscaped(std::string& out, std::string_view s);
/// The same without the quotes around it.
void appendEscapedText(std::string& out, std::string_view s);

/// Builds compact JSON into a string; commas between members and elements are placed here.
/// Keys of map-shaped objects must be written in sorted order by the caller (a std::map with
/// std::string keys iterates in the byte order replies use).
class Writer {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    /// A key that needs no escaping (a name from the code), written without scanning it.
    void plainKey(std::string_view k);
    void string(std::string_view s);
    void integer(std::int64_t v);
    void boolean(bool v);
    void null();
    /// An already-encoded JSON value, copied as is.
    void raw(std::string_view json);

    std::string& str() { return out_; }
    std::string take();

private:
    void beforeValue();

    std::string out_;
    bool needComma_ = false;
};

}  // namespace wgk::json
