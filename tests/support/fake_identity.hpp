#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wgk::testing {

/// A scripted reply. Header names may repeat (several "Set-Cookie").
struct FakeAnswer {
    unsigned status = 200;
    std::string reason;  // empty: the standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// Waited before replying; other connections are served meanwhile.
    std::chrono::milliseconds delay{0};
};

/// An answer with a JSON body and "Content-Type: application/json".
FakeAnswer jsonAnswer(unsigned status, std::string body);

/// One request as the fake received it.
struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // the TCP connection it came on, numbered from 1

    /// The first value of a header, matched without regard to case ("" when absent).
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

/// An in-process stand-in for the identity service: HTTP/1.1 with keep-alive on a free
/// loopback port, served by a thread of its own. Unscripted requests get 404 with
/// {"error":"no answer scripted for <METHOD> <path>"}.
class FakeIdentity {
public:
    FakeIdentity();
    // Throws only when asio::post cannot allocate or the thread cannot be joined; a test
    // binary may terminate then.
    ~FakeIdentity();  // NOLINT(bugprone-exception-escape)
    FakeIdentity(const FakeIdentity&) = delete;
    FakeIdentity& operator=(const FakeIdentity&) = delete;

    int port() const;
    /// "http://127.0.0.1:<port>", for the client or VEYRA_URL.
    std::string url() const;

    /// Scripts the reply to "METHOD /path" (the query is ignored when matching); replaces an
    /// earlier answer for the same key.
    void answer(const std::string& methodAndPath, FakeAnswer reply);
    /// Answers what no scripted answer covers (nullopt: the 404 as before). Runs on the fake's
    /// own thread, one request at a time.
    void fallback(std::function<std::optional<FakeAnswer>(const FakeRequest&)> handler);
    /// Every request received so far, in arrival order.
    std::vector<FakeRequest> requests() const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wgk::testing
