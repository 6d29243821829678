#pragma once

#include <exception>
#include <string>

namespace wgk::base {

/// The text of an exception for a log line: what() of a std::exception, "unknown exception" for
/// anything else. Without an argument, the exception being handled (call it in a catch block).
std::string exceptionMessage(const std::exception_ptr& e = std::current_exception());

}  // namespace wgk::base
