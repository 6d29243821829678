#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/json_reply.hpp"
#include "store/notifications.hpp"

namespace wgk::api::detail {

/// What a delete transaction returns when its target row does not exist.
inline base::Error noRows() {
    return base::Error(base::Errc::kNoRows, "no rows in result set");
}

/// Body-decoding failure reply shared by the resource routes.
inline http::Response invalidBody(const base::Error& err) {
    return http::writeDecodeError(err, "Invalid JSON body");
}

}  // namespace wgk::api::detail
