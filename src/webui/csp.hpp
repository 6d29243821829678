#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wgk::webui {

/// One "'sha256-...'" source expression per inline script of the page, in document order.
/// Scripts with a src attribute and empty scripts are skipped; line ends are normalised the
/// way a browser's HTML parser does before it hashes.
std::vector<std::string> inlineScriptHashes(std::string_view page);

/// The content security policy of the dashboard page: same-origin everything, plus exactly
/// the page's own inline scripts.
std::string dashboardCSP(std::string_view page);

/// Compiles the patterns. Called once at start-up so no request pays for it.
void compileScriptPatterns();

}  // namespace wgk::webui
