#pragma once

#include <string_view>

namespace wgk::app {

/// Sends `state` ("READY=1", "STOPPING=1") as one datagram to the service manager's socket
/// `name`, the value of NOTIFY_SOCKET (a path, or "@name" for an abstract socket). Does
/// nothing when it is empty; never blocks and ignores every failure, so it is safe on the
/// event loop.
void notifyServiceManager(std::string_view name, std::string_view state);

}  // namespace wgk::app
