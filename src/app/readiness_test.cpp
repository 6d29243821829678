/*
 * Checks the notification against a real Unix datagram socket that plays the receiver. Each round
 * binds the receiver, sends through notifyServiceManager and reads the datagram back; a second
 * test feeds names that cannot be reached.
 */
#include "app/readiness.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wgk::app {
namespace {

// A datagram socket standing in for the service manager, bound to `name` ("@..." abstract).
class Manager {
public:
    explicit Manager(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name.front() == '@') addr.sun_path[0] = '\0';
        // Built as the sender builds it: a path includes its terminating NUL, an abstract name
        // does not. With different lengths an abstract name would be a different address.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                   (name.front() == '@' ? 0 : 1));
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
        // Bounds the wait in receive, so a lost datagram fails the test instead of hanging it.
        timeval timeout{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Manager() { ::close(fd_); }
    // The object owns the descriptor; a copy would close it a second time.
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    bool bound() const { return bound_; }
    // The next datagram, or "" after a second.
    std::string receive() {
        char buf[256];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(NotifySocket, ReachesAPathAndAnAbstractName) {
    char dir[] = "/tmp/wgk-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify";
    // The process id keeps test processes that run at the same time apart. An abstract name leaves
    // no file, so only the path is unlinked at the end.
    const std::string abstract = "@wgk-notify-test-" + std::to_string(::getpid());
    for (const auto& name : {path, abstract}) {
        SCOPED_TRACE(name);
        Manager manager(name);
        ASSERT_TRUE(manager.bound());
        notifyServiceManager(name, "READY=1");
        EXPECT_EQ(manager.receive(), "READY=1");
        notifyServiceManager(name, "STOPPING=1");
        EXPECT_EQ(manager.receive(), "STOPPING=1");
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(NotifySocket, AbsentOrUnusableSocketsAreIgnored) {
    const std::string tooLong = "/" + std::string(200, 'x');
    // Only the nonexistent path gets as far as sending. The empty name and "@" are too short, the
    // relative path has neither prefix, and the last has 201 characters, more than sun_path holds.
    for (const std::string& name : {std::string(),
                                    std::string("relative/path"),
                                    std::string("/nonexistent/wgk/notify"),
                                    std::string("@"),
                                    tooLong}) {
        SCOPED_TRACE(name);
        notifyServiceManager(name, "READY=1");
    }
}

}  // namespace
}  // namespace wgk::app
