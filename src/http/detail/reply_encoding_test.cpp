/*
 * Compares encoded replies byte for byte with the text a client should receive. reply() builds
 * responses with a known Date and misleading framing fields, encodeReply() encodes them, and
 * wireText() joins the parts of the Wire in sending order. Further tests cover what joined text
 * can't show: a generated Date, a large body that is not copied, and the pieces of a stream.
 */
#include "http/detail/reply_encoding.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace wgk::http::detail {
namespace {

// Has to match the Date that reply() sets, as the table test finds this exact line and cuts it
// out.
constexpr std::string_view kDate = "Date: Sun, 03 Jan 2027 05:00:00 GMT\r\n";

// Copies the parts into one string, so the result no longer depends on the Response that the views
// point into.
std::string wireText(const Wire& wire) {
    return wire.head + std::string(wire.body) + std::string(wire.trailer);
}

// A reply with a fixed Date, and framing fields of its own that the server must drop.
Response reply(unsigned status, std::string body, bool chunked = false) {
    Response res;
    res.status = status;
    res.headers.set("Date", "Sun, 03 Jan 2027 05:00:00 GMT");
    // No body in these tests is 99 bytes long, so this value would stand out in the compared text
    // if it were let through.
    res.headers.set("Content-Length", "99");
    res.headers.set("Connection", "upgrade");
    res.headers.set("Transfer-Encoding", "gzip");
    res.body = std::move(body);
    res.chunked = chunked;
    return res;
}

// What each framing rule puts on the wire, and when it gives up the connection.
TEST(EncodeReply, FramesEachReplyAsItsClientCanRead) {
    // What the request brings to encodeReply(): its version as 10 or 11, whether it is a HEAD, and
    // whether the connection may be kept.
    struct Asked {
        unsigned version;
        bool head;
        bool keepAlive;
    };
    constexpr Asked kGet11{11, false, true}, kGet10{10, false, true}, kHead11{11, true, true};
    struct Case {
        const char* name;
        Asked asked;
        Response res;
        std::string want;  // with the Date line left out
        bool wantKeepAlive;
    };
    // The reply to a HEAD with a known length still states it, while a chunked one states neither
    // length nor chunking. The chunked reply to HTTP/1.0 is the one case where keepAlive goes in
    // true and comes out false. The bodies given to 204 and 304 must vanish along with their
    // framing.
    const Case cases[] = {
        {"length, kept",
         kGet11,
         reply(200, "hi"),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         true},
        {"length, closing",
         {11, false, false},
         reply(404, "no"),
         "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno",
         false},
        {"HTTP/1.0 kept",
         kGet10,
         reply(200, "hi"),
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nhi",
         true},
        {"HTTP/1.0 closing",
         {10, false, false},
         reply(200, "hi"),
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         false},
        {"chunked",
         kGet11,
         reply(200, "hello", true),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true},
        {"chunked and empty",
         kGet11,
         reply(200, "", true),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         true},
        {"chunked to HTTP/1.0: ended by the close",
         kGet10,
         reply(200, "hello", true),
         "HTTP/1.0 200 OK\r\n\r\nhello",
         false},
        {"HEAD keeps the length, not the body",
         kHead11,
         reply(200, "hello"),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         true},
        {"HEAD of a chunked reply",
         kHead11,
         reply(200, "hello", true),
         "HTTP/1.1 200 OK\r\n\r\n",
         true},
        {"204 has no body", kGet11, reply(204, "x"), "HTTP/1.1 204 No Content\r\n\r\n", true},
        {"304 has no body",
         kGet11,
         reply(304, "x", true),
         "HTTP/1.1 304 Not Modified\r\n\r\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, because encodeReply() both reads and may clear it.
        bool keepAlive = c.asked.keepAlive;
        std::string wire = wireText(encodeReply(c.asked.version, c.res, c.asked.head, keepAlive));
        const auto date = wire.find(kDate);
        // Must stop the test here: erase() throws when given npos as its position.
        ASSERT_NE(date, std::string::npos) << wire;
        wire.erase(date, kDate.size());
        EXPECT_EQ(wire, c.want);
        EXPECT_EQ(keepAlive, c.wantKeepAlive);
    }
}

TEST(EncodeReply, AddsADateWhenTheReplyHasNone) {
    // A default Response has status 200 and an empty body, which is still framed, as
    // Content-Length: 0.
    Response res;
    bool keepAlive = true;
    const Wire wire = encodeReply(11, res, false, keepAlive);
    // rfind() from position 0 can match only at the start, so this is a prefix test. The time
    // itself depends on the clock, so only the text on either side of it is checked.
    EXPECT_EQ(wire.head.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u) << wire.head;
    EXPECT_NE(wire.head.find(" GMT\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << wire.head;
}

// A large body goes out from where it lies, behind the head and before the last chunk.
TEST(EncodeReply, LeavesALargeBodyInPlace) {
    // 64 KiB is well over the 16 KiB up to which encodeReply() copies a body behind the head.
    const std::string body(64 * 1024, 'x');
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        const Response res = reply(200, body, chunked);
        bool keepAlive = true;
        const Wire wire = encodeReply(11, res, false, keepAlive);
        // Equal addresses show that the body was not copied. `res` has to be a named object here,
        // since the Wire points into it.
        EXPECT_EQ(wire.body.data(), res.body.data());
        EXPECT_EQ(wire.body.size(), body.size());
        // When chunked, the size line is already part of the head: 65536 bytes are 10000 in hex.
        // The line end that closes the chunk comes in the trailer, before the last chunk.
        EXPECT_TRUE(wire.head.ends_with(chunked ? "\r\n\r\n10000\r\n" : "\r\n\r\n")) << wire.head;
        EXPECT_EQ(wire.trailer, chunked ? "\r\n0\r\n\r\n" : "");
    }
}

// Only the head of a streamed reply is encoded; its pieces follow as they are produced.
TEST(EncodeReply, EncodesAStreamsHeadAloneAndFramesEachPiece) {
    Response res = reply(200, "ignored");
    // The coroutine is never run, as encodeReply() looks only at whether a stream is set. That
    // alone makes the reply chunked, though reply() left `chunked` false, and keeps the body
    // "ignored" off the wire.
    res.stream = [](BodyWriter&) -> asio::awaitable<void> { co_return; };
    bool keepAlive = false;
    EXPECT_EQ(wireText(encodeReply(11, res, false, keepAlive)),
              "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
                  "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");

    for (const bool chunked : {true, false}) {
        const StreamPiece piece("hello", chunked);
        std::string framed;
        // Joins all three buffers as a gathered write would send them. Without chunking the first
        // and last are empty and add nothing.
        for (const auto& b : piece.buffers()) {
            framed.append(static_cast<const char*>(b.data()), b.size());
        }
        EXPECT_EQ(framed, chunked ? "5\r\nhello\r\n" : "hello");
    }
}

}  // namespace
}  // namespace wgk::http::detail
