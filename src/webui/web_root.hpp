#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webui/embedded.hpp"

namespace wgk::webui {

/// A read-only folder of the packaged files.
class WebRoot {
public:
    /// The folder `dir` of `files`; fails when no file lies below it.
    static base::Result<WebRoot> open(std::string_view dir,
                                      const std::vector<EmbeddedFile>& files = embeddedFiles());

    /// The file at `path` relative to the folder ("index.html"), or nullptr.
    const EmbeddedFile* find(std::string_view path) const;

    /// Whether `path` ("" for the root itself) is a folder: some file lies below it.
    bool isDir(std::string_view path) const;

    struct Entry {
        std::string name;
        bool dir = false;
    };
    /// The files and folders directly inside the folder `path`, sorted by name.
    std::vector<Entry> list(std::string_view path) const;

private:
    std::string prefix_;
    const std::vector<EmbeddedFile>* files_ = nullptr;
};

}  // namespace wgk::webui
