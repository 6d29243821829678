#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wgk::config {

/// The KEY=value entries of a dotenv text, each key once (a later entry replaces an earlier
/// one). Accepted: blank lines, "#" comment lines, an optional "export " prefix, single-quoted
/// values (literal), double-quoted values (\n \r \t \" \\ escapes), both possibly spanning
/// lines, and unquoted values, trimmed, with an inline comment (white space then "#") cut off.
/// A line that fits none of these is skipped; the others still count.
std::vector<std::pair<std::string, std::string>> parseDotEnv(std::string_view content);

/// Sets each entry of the file whose key is not already in the environment; keys already
/// present keep their value. A missing or unreadable file is ignored without a message.
/// Changes the process environment, so call it before any thread starts.
void loadDotEnv(const std::string& path = ".env");

}  // namespace wgk::config
