#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/testing/wait.hpp"
#include "server_fixture.hpp"
#include "support/http_client.hpp"

namespace wgk::testing {

/// A device of the data API: a stored token, requests with its bearer header.
class ApiClient {
public:
    /// Stores a token for `userId` straight in the server's database.
    ApiClient(RunningServer& server, std::string token = "device-token-1", long userId = 1)
        : server_(server), token_(std::move(token)) {
        server.db().exec("INSERT INTO api_tokens (user_id, token_hash) VALUES (" +
                         std::to_string(userId) + ", encode(sha256('" + token_ +
                         "'::bytea), 'hex')) ON CONFLICT DO NOTHING");
    }

    HttpReply call(const std::string& method,
                   const std::string& path,
                   const std::string& body = "",
                   std::vector<std::string> headers = {}) const {
        HttpCall c;
        c.method = method;
        c.url = server_.url(path);
        c.headers = std::move(headers);
        c.headers.push_back("Authorization: Bearer " + token_);
        if (!body.empty()) c.headers.push_back("Content-Type: application/json");
        c.body = body;
        return httpCall(c);
    }

    static boost::json::value json(const HttpReply& r) { return boost::json::parse(r.body); }

    /// Polls `target` until the reply holds `events` notifications (at most ten seconds), and
    /// returns the last reply. A poll reads below a safe point, which the server may reuse for
    /// 50 ms and which leaves out the millisecond it was taken in: a change committed just
    /// before shows on a later poll, as it does for any device that polls again.
    HttpReply pollFor(const std::string& target, std::size_t events) const {
        HttpReply r;
        EXPECT_TRUE(base::testing::waitUntil(
            [&] {
                r = call("GET", target);
                return r.status != 200 || json(r).at("notifications").as_array().size() >= events;
            },
            std::chrono::seconds(10),
            std::to_string(events) + " notifications from " + target));
        return r;
    }

    /// The reply's error envelope text, checking that "error" and "message" agree.
    static std::string errorText(const HttpReply& r) {
        const auto v = json(r).as_object();
        const std::string error(v.at("error").as_string());
        const std::string message(v.at("message").as_string());
        return error == message ? error : "MISMATCH " + error + " / " + message;
    }

private:
    RunningServer& server_;
    std::string token_;
};

}  // namespace wgk::testing
