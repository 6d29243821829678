#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace wgk::authclient::detail {

/// The overall limit of one exchange: connecting, sending and reading the reply.
inline constexpr std::chrono::milliseconds kExchangeTimeout{5000};

struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    std::size_t successBodyLimit = 0;  // bytes kept of a 2xx body; the rest is never read
    std::size_t errorBodyLimit = 0;    // the same for every other status
};

struct HttpReply {
    int statusCode = 0;
    std::string reason;  // the status line's reason phrase, possibly empty
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response
    std::string body;
};

/// "" when url can be sent, else why not.
std::string checkUrl(const std::string& url);

/// libcurl's multi interface run on a thread of its own, so no exchange ever blocks the
/// caller's event loop; one multi handle keeps connections for reuse across exchanges.
class Transport {
public:
    Transport();
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    /// Resumes on the caller's executor. When the calling coroutine's cancellation state fires,
    /// the exchange is aborted and this returns an Errc::kCancelled error at once.
    asio::awaitable<base::Result<HttpReply>> perform(HttpRequest request);

    struct Transfer;

private:
    bool submit(const std::shared_ptr<Transfer>& t);
    void cancel(const std::shared_ptr<Transfer>& t);
    void run();
    void runLoop();

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace wgk::authclient::detail
