/*
 * Turns dotenv text into key/value pairs in one forward pass and puts those pairs into the process
 * environment. The parser's methods share one read position in a view of the text: run() asks
 * entryAt() for an entry at a time, and entryAt() reads the key, then picks one of three value
 * readers by the first character after "=" and any blanks. A reader that succeeds leaves the
 * position after the line its value ends on, so run() can simply ask again. loadDotEnv() reads the
 * whole file before parsing, so a failed read changes no variable.
 */
#include "config/dotenv.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text.hpp"

namespace wgk::config {

namespace {

// Explicit ASCII ranges keep the result independent of the locale. The first character outside the
// set ends the key, so "B$=2" stops at "$", finds no "=" and is rejected.
bool isKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {
        // These three bytes are not key characters, so an entry on the first line would be
        // malformed if they stayed.
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    std::vector<std::pair<std::string, std::string>> run() {
        std::vector<std::pair<std::string, std::string>> out;
        while (pos_ < s_.size()) {
            const std::size_t lineStart = pos_;
            auto entry = entryAt();
            if (!entry) {
                // Resume on the line after the one the bad entry started on, so an
                // unterminated quote costs one line, not the rest of the file.
                pos_ = lineStart;
                skipLine();
                continue;
            }
            if (entry->first.empty()) continue;  // blank or comment line
            bool replaced = false;
            // A repeated key keeps its first place and takes the new value: A=1, B=x, A=2 gives
            // A=2, B=x. Keys in out are unique, so entry->second is moved from at most once.
            for (auto& [key, value] : out) {
                if (key == entry->first) {
                    value = std::move(entry->second);
                    replaced = true;
                }
            }
            if (!replaced) out.push_back(std::move(*entry));
        }
        return out;
    }

private:
    // One line's entry: {"", ""} for a blank or comment line, nullopt for a malformed one.
    std::optional<std::pair<std::string, std::string>> entryAt() {
        skipBlanks();
        if (atLineEnd()) {
            skipLine();
            return std::pair<std::string, std::string>{};
        }
        if (s_[pos_] == '#') {
            skipLine();
            return std::pair<std::string, std::string>{};
        }
        // The blank after the word is required, so "export=1" defines a key named export.
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() &&
            base::isSpaceOrTab(s_[pos_ + 6])) {
            pos_ += 6;
            skipBlanks();
        }
        const std::size_t keyStart = pos_;
        while (pos_ < s_.size() && isKeyChar(s_[pos_])) ++pos_;
        std::string key(s_.substr(keyStart, pos_ - keyStart));
        skipBlanks();
        // "A =1" passes because blanks were skipped, while "BAD KEY=1" reads BAD, meets K and
        // fails. Refusing an empty key leaves it free to mean a blank line in run().
        if (key.empty() || pos_ >= s_.size() || s_[pos_] != '=') return std::nullopt;
        ++pos_;
        const std::size_t afterEquals = pos_;
        skipBlanks();
        std::optional<std::string> value;
        if (pos_ < s_.size() && s_[pos_] == '\'') {
            value = singleQuoted();
        } else if (pos_ < s_.size() && s_[pos_] == '"') {
            value = doubleQuoted();
        } else {
            // From right after "=", so "KEY= #note" is an empty value with a comment.
            pos_ = afterEquals;
            value = unquoted();
        }
        if (!value) return std::nullopt;
        return std::pair{std::move(key), std::move(*value)};
    }

    std::optional<std::string> singleQuoted() {
        // The next single quote closes the value, even on a later line. pos_ moves only on
        // success.
        const std::size_t close = s_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string value(s_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        skipLine();  // whatever follows the closing quote is a comment
        return value;
    }

    std::optional<std::string> doubleQuoted() {
        std::string value;
        for (std::size_t i = pos_ + 1; i < s_.size(); ++i) {
            const char c = s_[i];
            if (c == '"') {
                pos_ = i + 1;
                skipLine();
                return value;
            }
            // A backslash at the very end of the text has no partner; this check keeps the ++i
            // below in range.
            if (c != '\\' || i + 1 == s_.size()) {
                value += c;
                continue;
            }
            // Consuming the partner here stops an escaped quote from closing the value.
            const char next = s_[++i];
            switch (next) {
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case '"':
                    value += '"';
                    break;
                case '\\':
                    value += '\\';
                    break;
                default:
                    // Unknown escapes stay as written.
                    value += '\\';
                    value += next;
                    break;
            }
        }
        return std::nullopt;
    }

    std::string unquoted() {
        const std::size_t start = pos_;
        while (!atLineEnd()) ++pos_;
        std::string_view raw = s_.substr(start, pos_ - start);
        skipLine();
        // Written as i + 1 < size so that an empty value does not wrap below zero. "a # b" is cut
        // at i = 1, while "a#b" stays whole.
        for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
            if (base::isSpaceOrTab(raw[i]) && raw[i + 1] == '#') {
                raw = raw.substr(0, i);
                break;
            }
        }
        return std::string(base::trimUnicodeSpace(raw));
    }

    // Counting "\r" as an end keeps it out of unquoted values in CRLF text.
    bool atLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }

    void skipBlanks() {
        while (pos_ < s_.size() && base::isSpaceOrTab(s_[pos_])) ++pos_;
    }

    // Moves past the end of the current line.
    void skipLine() {
        const std::size_t nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    }

    // Not owned: the text must outlive the parser. Returned pairs hold their own copies.
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> parseDotEnv(std::string_view content) {
    return Parser(content).run();
}

void loadDotEnv(const std::string& path) {
    // C stdio rather than a stream: a stream throws when the path is a directory.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return;
    std::string content;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) content.append(buf, n);
    // A path that opens but cannot be read ends here, before any variable is set.
    if (std::ferror(file.get())) return;
    // Duplicates are already merged here; set one by one without overwriting, the first would win
    // instead of the last.
    for (const auto& [key, value] : parseDotEnv(content)) {
        // overwrite = 0: a variable already in the environment wins over the file.
        ::setenv(key.c_str(), value.c_str(), 0);
    }
}

}  // namespace wgk::config
