/*
 * Turns a socket name into a Unix datagram address and sends it one message, through a socket
 * opened and closed within the call.
 */
#include "app/readiness.hpp"

#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wgk::app {

void notifyServiceManager(std::string_view name, std::string_view state) {
    // A lone "/" or "@" names no socket, so two characters are the least.
    if (name.size() < 2 || (name.front() != '/' && name.front() != '@')) return;
    sockaddr_un addr{};
    if (name.size() > sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // An abstract name has no terminating NUL: its length is the name's own.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') {
        addr.sun_path[0] = '\0';
    } else if (name.size() < sizeof addr.sun_path) {
        // A path counts its NUL, which the zeroed address supplies: "/run/notify" has 11
        // characters and adds 12 to the offset.
        ++length;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    (void)::sendto(fd,
                   state.data(),
                   state.size(),
                   MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr),
                   length);
    ::close(fd);
}

}  // namespace wgk::app
