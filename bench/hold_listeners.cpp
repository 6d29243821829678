// Holds event streams and long polls open on a server, as devices waiting for changes do, and
// reads everything they are sent until SIGTERM or SIGINT; then prints what arrived. All start
// from SINCE (a createdAt); each long poll asks again from the newest event it was given as
// soon as its answer is in.
//   hold_listeners HOST PORT TOKEN STREAMS LONG_POLLS SINCE [READER_THREADS]
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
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
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_client.hpp"

namespace {

std::atomic<bool> stopping{false};

using bench::connectTo;
using bench::sendAll;

struct Listener {
    int fd = -1;
    bool poll = false;
    std::string in;     // a long poll's reply so far
    std::string since;  // a long poll's cursor
};

std::string pollRequest(const Listener& l, const std::string& token) {
    return "GET /api/notifications/poll?wait=30&since=" + l.since +
           " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// A complete long-poll reply at the start of l.in: moves the cursor past its events, drops the
// reply and returns true.
bool takeReply(Listener& l, long long& events) {
    const auto end = l.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto cl = l.in.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) throw std::runtime_error("poll reply without length");
    const std::size_t len = std::stoul(l.in.substr(cl + 16));
    if (l.in.size() < end + 4 + len) return false;
    const std::string body = l.in.substr(end + 4, len);
    for (auto at = body.find("\"createdAt\":"); at != std::string::npos;
         at = body.find("\"createdAt\":", at + 1)) {
        ++events;
        const std::string t = std::to_string(std::atoll(body.c_str() + at + 12));
        if (t.size() > l.since.size() || (t.size() == l.since.size() && t > l.since)) l.since = t;
    }
    l.in.erase(0, end + 4 + len);
    return true;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s HOST PORT TOKEN STREAMS LONG_POLLS SINCE\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string token = argv[3];
    const int streams = std::atoi(argv[4]);
    const int polls = std::atoi(argv[5]);
    const std::string since = std::to_string(std::atoll(argv[6]));
    std::signal(SIGTERM, [](int) { stopping = true; });
    std::signal(SIGINT, [](int) { stopping = true; });

    std::vector<Listener> all(static_cast<std::size_t>(streams + polls));
    // Readers on cores of their own, as many clients on other machines would be.
    const int readers = std::max(1, std::atoi(argc > 7 ? argv[7] : "4"));
    std::vector<int> readerPolls(static_cast<std::size_t>(readers));
    for (auto& ep : readerPolls) ep = ::epoll_create1(0);
    for (std::size_t i = 0; i < all.size(); ++i) {
        Listener& l = all[i];
        l.fd = connectTo(host, port);
        l.poll = static_cast<int>(i) >= streams;
        l.since = since;
        sendAll(l.fd,
                l.poll ? pollRequest(l, token)
                       : "GET /api/notifications/stream?since=" + since +
                             " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + token + "\r\n\r\n");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(readerPolls[i % readerPolls.size()], EPOLL_CTL_ADD, l.fd, &ev);
    }
    std::printf("holding %d streams and %d long polls\n", streams, polls);
    std::fflush(stdout);

    std::atomic<long long> streamBytes{0};
    std::atomic<long long> pollEvents{0};
    std::atomic<long long> pollReplies{0};
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (const int ep : readerPolls) {
        threads.emplace_back([&, ep] {
            std::vector<char> buf(1 << 16);
            std::vector<epoll_event> evs(1024);
            long long events = 0;
            while (!stopping) {
                const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
                for (int e = 0; e < n; ++e) {
                    Listener& l = all[evs[static_cast<std::size_t>(e)].data.u32];
                    const ssize_t got = ::recv(l.fd, buf.data(), buf.size(), 0);
                    if (got <= 0) {
                        ++closed;
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
                        ::close(l.fd);
                        l.fd = -1;
                        continue;
                    }
                    if (!l.poll) {
                        streamBytes += got;
                        continue;
                    }
                    l.in.append(buf.data(), static_cast<std::size_t>(got));
                    try {
                        while (takeReply(l, events)) {
                            ++pollReplies;
                            sendAll(l.fd, pollRequest(l, token));
                        }
                    } catch (const std::exception& failure) {
                        // The server closed or refused it; the others go on.
                        std::fprintf(stderr, "hold_listeners: long poll: %s\n", failure.what());
                        ++closed;
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
                        ::close(l.fd);
                        l.fd = -1;
                    }
                }
            }
            pollEvents += events;
        });
    }
    for (auto& t : threads) t.join();
    std::printf(
        "stream bytes %lld, long-poll replies %lld with %lld events, connections closed %d "
        "(slow readers are cut off)\n",
        streamBytes.load(),
        pollReplies.load(),
        pollEvents.load(),
        closed.load());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "hold_listeners: %s\n", e.what());
    return 1;
}
