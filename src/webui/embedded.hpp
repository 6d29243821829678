#pragma once

#include <string_view>
#include <vector>

namespace wgk::webui {

/// A file of the web application, packaged into the executable at build time.
struct EmbeddedFile {
    std::string_view path;  // "web/index.html"
    std::string_view data;
};

/// Every packaged file, sorted by path.
const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace wgk::webui
