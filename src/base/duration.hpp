#pragma once

#include <chrono>
#include <string>

namespace wgk::base {

/// The compact duration text used in log lines: "250ms", "1.5s", "1m0s", "1h0m0s", "0s".
/// Leading zero units are left out, inner ones kept; fractions drop trailing zeros.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace wgk::base
