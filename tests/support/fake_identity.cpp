/*
 * A small HTTP server for tests that replies from a script and records what it was sent. One
 * background thread runs the accept loop and a coroutine per connection, while the test's thread
 * scripts answers and reads the record; a mutex guards what both touch. Each request is recorded
 * first, then matched by method and path, then offered to the fallback handler, and gets a 404 if
 * neither replies.
 */
#include "support/fake_identity.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/asio.hpp"
#include "base/text.hpp"

namespace wgk::testing {

namespace {

using asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the loops below can end quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The body is used as it stands, so callers pass text that is already serialized.
FakeAnswer jsonAnswer(unsigned status, std::string body) {
    FakeAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    return a;
}

std::string FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (base::equalsIgnoringAsciiCase(k, name)) return v;
    }
    return "";
}

// Tells an absent header from one sent empty, for which header() returns "" alike.
bool FakeRequest::hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (base::equalsIgnoringAsciiCase(k, name)) return true;
    }
    return false;
}

struct FakeIdentity::Impl {
    asio::io_context io;
    // Built from io, so it must stay declared after it.
    tcp::acceptor acceptor{io};
    std::thread thread;
    int port = 0;
    int connections = 0;  // the io thread's alone

    // Guards the three members below. port needs no lock, as it is set before the thread starts.
    mutable std::mutex mu;
    std::map<std::string, FakeAnswer> answers;
    std::function<std::optional<FakeAnswer>(const FakeRequest&)> fallback;
    std::vector<FakeRequest> received;

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            // Closing the acceptor in the destructor also ends up here.
            if (ec) co_return;
            // Detached on the same io_context, so accepting goes on while earlier connections are
            // served.
            asio::co_spawn(io, serve(std::move(socket), ++connections), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket, int connection) {
        // Lives as long as the connection, because a read may take in the start of the next
        // request and those bytes must be kept.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [rec, n] = co_await bhttp::async_read(socket, buffer, req, kTuple);
            if (rec) co_return;

            FakeRequest got;
            got.method = std::string(req.method_string());
            got.target = std::string(req.target());
            for (const auto& field : req) {
                got.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
            }
            got.body = req.body();
            got.connection = connection;
            // Without a "?" find gives npos and the whole target is kept. "POST /api/login?x=1"
            // becomes the key "POST /api/login".
            const std::string path = got.target.substr(0, got.target.find('?'));
            const std::string key = got.method + " " + path;

            std::optional<FakeAnswer> reply;
            std::function<std::optional<FakeAnswer>(const FakeRequest&)> handler;
            {
                // Copies the answer and the handler so that the lock is free before the handler
                // runs; a handler that calls requests() or answer() would otherwise deadlock.
                // Recording comes before replying, so a client that has its reply will find its
                // request in the record.
                std::lock_guard lock(mu);
                received.push_back(got);
                if (auto it = answers.find(key); it != answers.end()) reply = it->second;
                handler = fallback;
            }
            if (!reply && handler) reply = handler(got);
            if (!reply)
                reply = jsonAnswer(404, R"({"error":"no answer scripted for )" + key + "\"}");
            if (reply->delay.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), reply->delay);
                co_await timer.async_wait(kTuple);
            }

            bhttp::response<bhttp::string_body> res;
            res.version(req.version());
            res.result(reply->status);
            if (!reply->reason.empty()) res.reason(reply->reason);
            // insert keeps repeated names, where set would leave just the last "Set-Cookie".
            for (const auto& [name, value] : reply->headers) res.insert(name, value);
            res.body() = reply->body;
            res.keep_alive(req.keep_alive());
            // Derives Content-Length from the body, so it has to follow the body assignment.
            res.prepare_payload();
            auto [wec, written] = co_await bhttp::async_write(socket, res, kTuple);
            if (wec || !res.keep_alive()) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }
};

// Port 0 lets the system choose, so the real number is known only after bind. The socket already
// listens before the thread starts, so a client may connect as soon as the constructor returns.
FakeIdentity::FakeIdentity() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Spawned before run(), which would return at once if it found no work.
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
FakeIdentity::~FakeIdentity() {
    // The acceptor belongs to the io thread, so it is closed there. stop() is needed too, as idle
    // keep-alive connections would keep run() going and join() waiting.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
    impl_->thread.join();
}

int FakeIdentity::port() const {
    return impl_->port;
}

std::string FakeIdentity::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeIdentity::answer(const std::string& methodAndPath, FakeAnswer reply) {
    std::lock_guard lock(impl_->mu);
    impl_->answers[methodAndPath] = std::move(reply);
}

// A handler already copied for a request in progress may still run after this returns.
void FakeIdentity::fallback(std::function<std::optional<FakeAnswer>(const FakeRequest&)> handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

// Returns a copy, so the caller can walk it while new requests arrive.
std::vector<FakeRequest> FakeIdentity::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

void FakeIdentity::clearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->received.clear();
}

}  // namespace wgk::testing
