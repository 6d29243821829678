/*
 * Checks how a request body is decoded under a byte limit and what error reply a failure turns
 * into. decodeBody puts the text into a Request, runs decodeJSONLimit to its end on a private
 * io_context and hands back the result, which writeDecodeError then maps to a status and envelope.
 * A last test fixes the exact bytes of an error reply, escapes included.
 */
#include "http/json_reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace wgk::http {
namespace {

struct Named {
    std::string name;
    std::int64_t order = 0;
};

base::Result<void> decodeJson(json::Reader& r, Named& n) {
    return json::decodeObject(r, {{"name", n.name}, {"order", n.order}});
}

base::Result<void> decodeBody(std::string body, std::int64_t limit, Named& target) {
    asio::io_context ioc;
    Request req("POST", "/x", {});
    req.setBody(std::move(body));
    // `req` and `target` go in by reference and outlive the coroutine, because run() returns once
    // it has finished; get() then finds its result ready.
    auto fut = asio::co_spawn(ioc, decodeJSONLimit(req, target, limit), asio::use_future);
    ioc.run();
    return fut.get();
}

TEST(DecodeJsonLimit, ReadsOneValueWithinTheLimit) {
    Named n;
    // "NAME" still fills `name`, the unknown "extra" is skipped, and the broken text after the
    // first value does not matter.
    ASSERT_TRUE(decodeBody(R"({"NAME":"a","extra":[1,2],"order":3} trailing {)", 1024, n));
    EXPECT_EQ(n.name, "a");
    EXPECT_EQ(n.order, 3);

    struct Case {
        const char* name;
        std::string body;
        std::int64_t limit;
        unsigned status;
        const char* message;
    };
    // The first body is 9 + 100 + 2 = 111 bytes against 64; "{}" is 2 bytes against a limit of -5,
    // taken as 0.
    const Case cases[] = {
        {"over the limit",
         R"({"name":")" + std::string(100, 'x') + "\"}",
         64,
         413,
         "Request body too large"},
        {"negative limit counts as zero", "{}", -5, 413, "Request body too large"},
        {"empty body", "", 1024, 400, "Invalid JSON body"},
        {"not JSON", "hello", 1024, 400, "Invalid JSON body"},
        {"wrong type", R"({"order":2.5})", 1024, 400, "Invalid JSON body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Named target;
        auto r = decodeBody(c.body, c.limit, target);
        ASSERT_FALSE(r.has_value());
        const auto res = writeDecodeError(r.error(), "Invalid JSON body");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(
            res.body,
            std::string(R"({"error":")") + c.message + R"(","message":")" + c.message + "\"}\n");
    }
}

TEST(WriteJsonError, SendsTheSameEscapedTextTwiceAsJson) {
    const auto res = writeJSONError(404, "<List> & \"co\"");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(res.body,
              "{\"error\":\"\\u003cList\\u003e \\u0026 \\\"co\\\"\","
              "\"message\":\"\\u003cList\\u003e \\u0026 \\\"co\\\"\"}\n");
}

}  // namespace
}  // namespace wgk::http
