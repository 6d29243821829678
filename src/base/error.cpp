/*
 * Wraps errors by value, copying the cause's code and SQLSTATE outward and joining the messages.
 */
#include "base/error.hpp"

#include <stdexcept>

namespace wgk::base {

Error wrap(std::string_view prefix, Error cause) {
    Error e;
    e.code_ = cause.code_;
    e.sqlstate_ = cause.sqlstate_;
    e.message_.reserve(prefix.size() + 2 + cause.message_.size());
    e.message_.append(prefix).append(": ").append(cause.message_);
    // The move comes last because the lines above still read cause.
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

}  // namespace wgk::base
