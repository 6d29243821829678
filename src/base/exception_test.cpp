/*
 * Checks both ways to hand over an exception: as an explicit pointer, and through the default
 * argument, which is evaluated at the call inside the catch block.
 */
#include "base/exception.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace wgk::base {
namespace {

TEST(ExceptionMessage, NamesWhatWasThrown) {
    EXPECT_EQ(exceptionMessage(std::make_exception_ptr(std::runtime_error("disk full"))),
              "disk full");
    // An int has no what(), so it reaches the catch-all.
    EXPECT_EQ(exceptionMessage(std::make_exception_ptr(42)), "unknown exception");
}

TEST(ExceptionMessage, DefaultsToTheExceptionBeingHandled) {
    std::string seen;
    try {
        throw std::logic_error("bad state");
    } catch (...) {
        seen = exceptionMessage();
    }
    EXPECT_EQ(seen, "bad state");
}

}  // namespace
}  // namespace wgk::base
