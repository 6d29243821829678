#pragma once

#include <string>

#include "coreconfig/store.hpp"
#include "http/handler.hpp"

namespace wgk::coreconfig {

/// The handler of `PUT /api/core-services/internal`: checks "X-Internal-Auth" against `secret`
/// (an empty secret refuses every push), validates and merges the body into `store`, and
/// replies with the configuration, secrets left out. `store` must outlive the handler.
http::Handler Handler(std::string secret, Store& store);

}  // namespace wgk::coreconfig
