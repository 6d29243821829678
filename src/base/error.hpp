#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace wgk::base {

/// What a caller branches on. Wrapping keeps the innermost cause's code.
enum class Errc {
    kOther,
    kNoRows,     // a single-row read found nothing
    kTooLarge,   // a body passed its size limit
    kCancelled,  // the request or the process was cancelled
    kTimeout,
    kInvalid,     // bad input
    kDatabase,    // the database answered with an error (see sqlstate())
    kConnection,  // a peer could not be reached or went away
};

/// An error value: a code, a message and the wrapped cause (kept for inspection).
class Error {
public:
    Error() = default;
    Error(Errc code, std::string message, std::string sqlstate = {})
        : code_(code), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}

    /// The full text: every prefix, ": " and the cause's text.
    const std::string& message() const { return message_; }
    /// The innermost cause's code.
    Errc code() const { return code_; }
    /// The SQLSTATE of the innermost database error, or empty.
    const std::string& sqlstate() const { return sqlstate_; }
    /// The wrapped error, or nullptr for a root error.
    const Error* cause() const { return cause_.get(); }

    bool isNoRows() const { return code_ == Errc::kNoRows; }
    bool isTooLarge() const { return code_ == Errc::kTooLarge; }
    bool isCancelled() const { return code_ == Errc::kCancelled; }

    friend Error wrap(std::string_view prefix, Error cause);

private:
    Errc code_ = Errc::kOther;
    std::string message_;
    std::string sqlstate_;
    std::shared_ptr<const Error> cause_;
};

/// "prefix: cause": the code and SQLSTATE stay the cause's.
Error wrap(std::string_view prefix, Error cause);

inline Error makeError(std::string message) {
    return Error(Errc::kOther, std::move(message));
}

/// Only reached through Result::value() on an error, which is a bug.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace wgk::base
