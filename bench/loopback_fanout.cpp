// The floor under stream fan-out: the CPU this machine spends moving a given rate of bytes from
// one process to many loopback TCP sockets and reading them back, with no server in between.
// Usage: loopback_fanout SOCKETS MIB_PER_SECOND CHUNK_BYTES SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// RUSAGE_SELF counts user and system time for the whole process, so the difference main takes
// covers both the sending loop and the reader thread.
double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SOCKETS MIB_PER_SECOND CHUNK_BYTES SECONDS\n", argv[0]);
        return 2;
    }
    const int sockets = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]) * 1024 * 1024;
    const auto chunk = static_cast<std::size_t>(std::atol(argv[3]));
    const double seconds = std::atof(argv[4]);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname writes it back into
    // addr, which the connects below then use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("listen failed");
    }
    std::vector<int> out, in;
    const int ep = ::epoll_create1(0);
    for (int i = 0; i < sockets; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes this handshake through the listen backlog, so one thread can
        // connect first and accept afterwards without blocking itself.
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed (raise ulimit -n?)");
        }
        const int s = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        out.push_back(s);
        in.push_back(c);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
    }

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        std::vector<epoll_event> evs(1024);
        while (!stop) {
            // The 50 ms timeout bounds how long a set stop flag goes unnoticed when no data
            // arrives. Registration is level-triggered, so bytes beyond one 64 KiB read are
            // reported again.
            const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
            for (int e = 0; e < n; ++e) {
                (void)::recv(evs[static_cast<std::size_t>(e)].data.fd, buf.data(), buf.size(), 0);
            }
        }
    });

    // Rounds of one chunk per socket, as often as the rate asks.
    const std::string data(chunk, 'x');
    // Seconds between rounds: 1024-byte chunks to 1000 sockets at 100 MiB/s give 1024000 /
    // 104857600, about 9.8 ms.
    const auto roundEvery =
        std::chrono::duration<double>(static_cast<double>(chunk) * sockets / rate);
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    double sent = 0;
    for (auto next = t0; Clock::now() - t0 < std::chrono::duration<double>(seconds);) {
        for (const int s : out) {
            // MSG_DONTWAIT keeps one full socket buffer from stalling the round. A send that takes
            // nothing adds nothing to sent, so the printed rate can fall below the one asked for.
            if (::send(s, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
                sent += static_cast<double>(data.size());
            }
        }
        // The schedule advances from the previous due time, not from now, so a late round is
        // followed by rounds without sleep until the plan is caught up.
        next += std::chrono::duration_cast<Clock::duration>(roundEvery);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Read before the reader is stopped, so that it spans the same stretch as wall; 3 CPU seconds
    // over 2 wall seconds print as 1.50 cores.
    const double cpu = cpuSeconds() - cpu0;
    stop = true;
    reader.join();
    std::printf("loopback fan-out: %.0f MiB/s to %d sockets in %zu-byte writes took %.2f cores\n",
                sent / wall / (1024 * 1024),
                sockets,
                chunk,
                cpu / wall);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "loopback_fanout: %s\n", e.what());
    return 1;
}
