#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wgk::testing {

struct HttpReply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response
    std::string body;
    std::string error;  // curl's error text when the exchange failed

    /// The first value of a header, matched without regard to case ("" when absent).
    std::string header(const std::string& name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool sendBody = false;
    std::chrono::milliseconds timeout{10000};
};

/// One exchange through libcurl, an independent client; redirects are not followed.
HttpReply httpCall(const HttpCall& call);
HttpReply httpGet(const std::string& url, std::vector<std::string> headers = {});

/// A TCP socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);

/// One loopback TCP connection for raw bytes.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    /// What arrives until the peer closes (`*closed` set) or `timeout` passes.
    std::string readUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr);
    /// What arrives until it holds `text`, the peer closes or `timeout` passes: for a reply on
    /// a connection that stays open.
    std::string readUntil(std::string_view text, std::chrono::milliseconds timeout);

private:
    // Reads until `until` arrived (never when empty), the peer closes or `timeout` passes.
    std::string read(std::string_view until, std::chrono::milliseconds timeout, bool* closed);

    int fd_ = -1;
};

/// Raw bytes over one TCP connection: sends `request`, then reads until the peer closes or
/// `timeout` passes. For malformed and pipelined requests that a real client would not send.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds timeout);

}  // namespace wgk::testing
