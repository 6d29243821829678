/*
 * Reads a server-sent event stream over a plain socket. The constructor sends the request; after
 * that nothing is read in the background, so bytes move only while a waiting method runs readSome.
 * They pass from raw_ (as received) to head_ once, then through decode, which strips chunk framing
 * into body_ and cuts body_ into events and comments. Both accumulate for the life of the client.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.hpp"

namespace wgk::testing {

struct SseEvent {
    std::string id;
    std::string data;
};

// A raw HTTP/1.1 client of the event stream: sees each chunk as the server writes it.
class SseClient {
public:
    SseClient(int port, const std::string& target, const std::vector<std::string>& headers) {
        fd_ = connectLoopback(port);
        if (fd_ < 0) throw std::runtime_error("connect failed");
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
        for (const auto& h : headers) req += h + "\r\n";
        req += "\r\n";
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            throw std::runtime_error("send failed");
        }
    }
    ~SseClient() { ::close(fd_); }
    SseClient(const SseClient&) = delete;
    SseClient& operator=(const SseClient&) = delete;

    /// Reads until `n` events arrived in all (or the peer closed, or `timeout`); returns all.
    const std::vector<SseEvent>& waitFor(std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // n counts from the start of the stream, not from this call: after two events, waitFor(3)
        // waits for one more. Fewer than n can come back on timeout or close.
        while (events_.size() < n && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            readSome(left);
        }
        return events_;
    }
    /// The reply's head ("" until it arrived).
    const std::string& head() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (head_.empty() && !closed_ && std::chrono::steady_clock::now() < deadline) {
            readSome(std::chrono::milliseconds(100));
        }
        return head_;
    }
    bool closed() const { return closed_; }
    /// Reads until a comment line arrived, the peer closed or `timeout` passed.
    bool waitForComment(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // comments_ is never reset, so once one comment has arrived later calls return true
        // without reading.
        while (comments_ == 0 && !closed_ && std::chrono::steady_clock::now() < deadline) {
            readSome(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
        }
        return comments_ > 0;
    }
    void waitClosed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) {
            readSome(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
        }
    }

private:
    void readSome(std::chrono::milliseconds wait) {
        pollfd pfd{fd_, POLLIN, 0};
        // At least 1 ms, because poll takes a negative timeout as forever. A timeout or an error
        // leaves the state as it was and the caller's loop decides.
        if (::poll(&pfd, 1, static_cast<int>(std::max<long>(wait.count(), 1))) <= 0) return;
        char buf[8192];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative value an error; both end the stream for the waiting
        // loops.
        if (n <= 0) {
            closed_ = true;
            return;
        }
        raw_.append(buf, static_cast<std::size_t>(n));
        if (head_.empty()) {
            const auto end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            head_ = raw_.substr(0, end + 4);
            // Whatever followed the blank line is already body and stays in raw_ for decode below.
            raw_.erase(0, end + 4);
            // Header names are case-insensitive: a balancer may send them in lower case.
            std::string lower = head_;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
        }
        decode();
    }

    void decode() {
        if (!chunked_) {
            body_ += raw_;
            raw_.clear();
        }
        while (chunked_) {
            const auto eol = raw_.find("\r\n");
            if (eol == std::string::npos) break;
            const std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
            // Waits for the whole chunk with its closing CRLF. For "5\r\nhello\r\n" eol is 1, so 1
            // + 2 + 5 + 2 = 10 bytes are needed; with fewer, raw_ stays untouched until the next
            // read.
            if (raw_.size() < eol + 2 + size + 2) break;
            body_ += raw_.substr(eol + 2, size);
            raw_.erase(0, eol + 2 + size + 2);
        }
        // An event may span chunks, so an unfinished block stays in body_. The block keeps one of
        // its two closing newlines, so each line in it ends with one and the search for nl cannot
        // fail.
        for (auto end = body_.find("\n\n"); end != std::string::npos; end = body_.find("\n\n")) {
            const std::string block = body_.substr(0, end + 1);
            body_.erase(0, end + 2);
            SseEvent e;
            bool isEvent = false;
            for (std::size_t pos = 0; pos < block.size();) {
                const auto nl = block.find('\n', pos);
                const std::string line = block.substr(pos, nl - pos);
                pos = nl + 1;
                if (line.rfind(':', 0) == 0) ++comments_;
                if (line.rfind("id: ", 0) == 0) e.id = line.substr(4);
                if (line.rfind("data: ", 0) == 0) {
                    e.data = line.substr(6);
                    isEvent = true;
                }
            }
            // A block of comments or of an id alone yields no event.
            if (isEvent) events_.push_back(std::move(e));
        }
    }

    int fd_ = -1;
    std::string raw_, head_, body_;
    bool chunked_ = false;
    bool closed_ = false;
    std::size_t comments_ = 0;
    std::vector<SseEvent> events_;
};

}  // namespace wgk::testing
