/*
 * Opens blocking IPv4 TCP connections and writes whole strings to them, reporting failure by
 * exception; the caller owns the descriptor connectTo returns and must close it.
 */
#pragma once

// The blocking socket calls the bench clients share.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace bench {

inline int connectTo(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("connect failed (raise ulimit -n?)");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline void sendAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        // send may accept part of the string, so the loop goes on from off; MSG_NOSIGNAL makes a
        // closed peer an error here, not a SIGPIPE.
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace bench
