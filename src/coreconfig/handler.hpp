#pragma once

#include <string>

#include "coreconfig/store.hpp"
#include "http/handler.hpp"

namespace wgk::coreconfig {

/// The handler of `PUT /api/core-services/internal`: checks "X-Internal-Auth" against `secret`
/// (an empty secret refuses every push), validates the body and pushes it to `store`, and
/// replies with the configuration, secrets left out; 500 when the push could not be kept.
/// `store` must outlive the handler.
http::Handler Handler(std::string secret, Store& store);

}  // namespace wgk::coreconfig
