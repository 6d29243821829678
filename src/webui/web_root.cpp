#include "webui/web_root.hpp"

#include <algorithm>

namespace wgk::webui {

base::Result<WebRoot> WebRoot::open(std::string_view dir, const std::vector<EmbeddedFile>& files) {
    WebRoot root;
    root.prefix_ = std::string(dir) + "/";
    root.files_ = &files;
    const bool any = std::any_of(files.begin(), files.end(), [&](const EmbeddedFile& f) {
        return f.path.starts_with(root.prefix_);
    });
    if (!any) return base::makeError("open " + std::string(dir) + ": file does not exist");
    return root;
}

const EmbeddedFile* WebRoot::find(std::string_view path) const {
    const std::string full = prefix_ + std::string(path);
    const auto it = std::lower_bound(files_->begin(), files_->end(), full,
                                     [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
    return it != files_->end() && it->path == full ? &*it : nullptr;
}

}  // namespace wgk::webui
