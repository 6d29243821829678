/*
 * Rethrows the given exception, which must not be null, so that the catch clauses can sort it by
 * type.
 */
#include "base/exception.hpp"

namespace wgk::base {

std::string exceptionMessage(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace wgk::base
