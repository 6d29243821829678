/*
 * Makes the error for a cancelled operation and flattens libpq's multi-line messages into one
 * line.
 */
#include "postgres/detail/errors.hpp"

namespace wgk::postgres::detail {

base::Error cancelledError() {
    return base::Error(base::Errc::kCancelled, "postgres operation cancelled");
}

std::string oneLine(std::string_view message) {
    // Stripped first, since a final newline would otherwise leave a dangling "; " at the end.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.remove_suffix(1);
    }
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '\n') {
            out += message[i];
            continue;
        }
        // Swallows the indent after the newline, so "a\n\tb" gives "a; b".
        while (i + 1 < message.size() && (message[i + 1] == '\t' || message[i + 1] == ' ')) {
            ++i;
        }
        out += "; ";
    }
    return out;
}

}  // namespace wgk::postgres::detail
