/*
 * Presents the packaged files under one path prefix as a read-only folder. `open` stores the
 * prefix and a pointer to the caller's vector, which therefore has to outlive the root and stay
 * sorted by path, since lookups are binary searches. Folders have no entries of their own: `isDir`
 * and `list` derive them from the paths that begin with the folder's name and a slash.
 */
#include "webui/web_root.hpp"

#include <algorithm>
#include <map>

namespace wgk::webui {

base::Result<WebRoot> WebRoot::open(std::string_view dir, const std::vector<EmbeddedFile>& files) {
    WebRoot root;
    // The slash keeps "web" from matching "webby/index.html".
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
    const auto it = std::lower_bound(
        files_->begin(), files_->end(), full, [](const EmbeddedFile& f, const std::string& p) {
            return f.path < p;
        });
    return it != files_->end() && it->path == full ? &*it : nullptr;
}

namespace {

// Every packaged path that begins with `prefix`: they sit next to each other in sorted order.
template <class F>
void forEachBelow(const std::vector<EmbeddedFile>& files, const std::string& prefix, F&& f) {
    // The prefix sorts before every longer path that begins with it, so this lands on the first of
    // them.
    auto it = std::lower_bound(
        files.begin(), files.end(), prefix, [](const EmbeddedFile& e, const std::string& p) {
            return e.path < p;
        });
    for (; it != files.end() && it->path.starts_with(prefix); ++it) {
        if (!f(it->path.substr(prefix.size()))) return;
    }
}

}  // namespace

bool WebRoot::isDir(std::string_view path) const {
    const std::string dir = path.empty() ? prefix_ : prefix_ + std::string(path) + "/";
    bool any = false;
    forEachBelow(*files_, dir, [&](std::string_view) {
        any = true;
        return false;
    });
    return any;
}

std::vector<WebRoot::Entry> WebRoot::list(std::string_view path) const {
    const std::string dir = path.empty() ? prefix_ : prefix_ + std::string(path) + "/";
    std::map<std::string, bool> children;
    forEachBelow(*files_, dir, [&](std::string_view rest) {
        const auto slash = rest.find('/');
        // "guide/index.html" yields "guide" marked as a folder, while "notes.txt" has no slash and
        // stays a file. The map merges repeated names.
        children[std::string(rest.substr(0, slash))] |= slash != std::string_view::npos;
        return true;
    });
    std::vector<Entry> out;
    for (auto& [name, isFolder] : children) out.push_back({name, isFolder});
    return out;
}

}  // namespace wgk::webui
