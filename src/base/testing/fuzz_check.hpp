#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace wgk::base::testing {

/// A broken invariant in a fuzz target: says which and aborts, so libFuzzer keeps the input.
inline void fuzzCheck(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace wgk::base::testing
