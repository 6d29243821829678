#pragma once

#include "http/handler.hpp"
#include "webui/web_root.hpp"

namespace wgk::webui {

/// The web-application handler for "/": packaged files by path with their cache headers,
/// and the index page, under its own content security policy, for every other path.
/// `webRoot` must outlive the handler. Every method gets the same answer.
http::Handler spaFileServer(const WebRoot& webRoot);

}  // namespace wgk::webui
