#include "postgres/detail/wire.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "base/cancellation.hpp"
#include "postgres/detail/errors.hpp"

namespace wgk::postgres::detail {
namespace {

using base::Errc;
using base::Error;
using WaitType = asio::posix::stream_descriptor::wait_type;

// Host name lookup in PQconnectStartParams and the cancel request (a short connection of its
// own) block, so they run here instead of on the I/O threads.
asio::thread_pool& blockingPool() {
    static asio::thread_pool pool(1);
    return pool;
}

void ignoreNotice(void*, const char*) {}

enum class WaitResult { kReady, kCancelled, kTimeout, kFailed };

asio::awaitable<WaitResult> waitSocket(asio::posix::stream_descriptor& socket,
                                       Direction direction,
                                       Deadline deadline) {
    const WaitType type =
        direction == Direction::kRead ? WaitType::wait_read : WaitType::wait_write;
    if (!deadline) {
        auto [ec] = co_await socket.async_wait(type, asio::as_tuple(asio::use_awaitable));
        if (base::isCancelled(co_await asio::this_coro::cancellation_state))
            co_return WaitResult::kCancelled;
        co_return ec ? WaitResult::kFailed : WaitResult::kReady;
    }
    asio::steady_timer timer(socket.get_executor(), *deadline);
    auto [order, socketEc, timerEc] =
        co_await asio::experimental::make_parallel_group(socket.async_wait(type, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (base::isCancelled(co_await asio::this_coro::cancellation_state))
        co_return WaitResult::kCancelled;
    if (order[0] == 1) co_return timerEc ? WaitResult::kFailed : WaitResult::kTimeout;
    co_return socketEc ? WaitResult::kFailed : WaitResult::kReady;
}

// asio takes ownership of the descriptor it is given, so it gets its own copy.
int dupSocket(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

Error errnoError(const char* what) {
    return Error(Errc::kConnection, std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

asio::awaitable<base::Result<Wire>> Wire::connect(asio::any_io_executor ex,
                                                  const ConnectSettings& settings) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (std::size_t i = 0; i < settings.keywords.size(); ++i) {
        keywords.push_back(settings.keywords[i].c_str());
        values.push_back(settings.values[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    // Named, not a temporary in the co_await: GCC 12 may destroy such temporaries twice.
    auto start = [&]() -> asio::awaitable<ConnPtr> {
        co_return ConnPtr(PQconnectStartParams(keywords.data(), values.data(), 0));
    };
    // Not cancellable: asio forwards a cancellation to another executor's coroutine by posting
    // to it, and that post can run after the coroutine's state is gone. The call is short; a
    // cancellation is seen at the first socket wait.
    ConnPtr pg = co_await asio::co_spawn(
        blockingPool().get_executor(),
        std::move(start),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (!pg) co_return Error(Errc::kConnection, "out of memory allocating a postgres connection");
    if (PQstatus(pg.get()) == CONNECTION_BAD) {
        co_return Error(Errc::kConnection, oneLine(PQerrorMessage(pg.get())));
    }
    PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);

    Deadline deadline;
    if (settings.connectTimeout.count() > 0) {
        deadline = std::chrono::steady_clock::now() + settings.connectTimeout;
    }

    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            co_return Error(Errc::kConnection, oneLine(PQerrorMessage(pg.get())));
        }
        // libpq may switch sockets between polls (next address, retry without TLS), so each
        // wait watches the socket of the moment.
        const int fd = dupSocket(PQsocket(pg.get()));
        if (fd < 0) co_return errnoError("duplicate postgres socket");
        asio::posix::stream_descriptor socket(ex, fd);
        const auto direction =
            status == PGRES_POLLING_READING ? Direction::kRead : Direction::kWrite;
        switch (co_await waitSocket(socket, direction, deadline)) {
            case WaitResult::kReady:
                break;
            case WaitResult::kCancelled:
                co_return cancelledError();
            case WaitResult::kTimeout:
                co_return Error(Errc::kTimeout, "timeout expired while connecting to postgres");
            case WaitResult::kFailed:
                co_return Error(Errc::kConnection, "waiting for the postgres socket failed");
        }
        status = PQconnectPoll(pg.get());
    }

    if (PQsetnonblocking(pg.get(), 1) != 0) {
        co_return Error(Errc::kConnection, oneLine(PQerrorMessage(pg.get())));
    }
    const int fd = dupSocket(PQsocket(pg.get()));
    if (fd < 0) co_return errnoError("duplicate postgres socket");
    co_return Wire(std::move(pg), asio::posix::stream_descriptor(ex, fd));
}

Wire::Wire(ConnPtr conn, asio::posix::stream_descriptor socket)
    : conn_(std::move(conn)), socket_(std::move(socket)) {}

Error Wire::lastError() const {
    return Error(Errc::kConnection, oneLine(PQerrorMessage(pg())));
}

asio::awaitable<std::optional<Error>> Wire::wait(Direction direction, Deadline deadline) {
    // Named, not awaited in the switch: GCC 12 miscompiles a co_await as the first statement's
    // switch condition (the coroutine traps on resumption).
    const WaitResult waited = co_await waitSocket(socket_, direction, deadline);
    switch (waited) {
        case WaitResult::kReady:
            co_return std::nullopt;
        case WaitResult::kCancelled:
            co_return cancelledError();
        case WaitResult::kTimeout:
            co_return Error(Errc::kTimeout, "timeout expired waiting for postgres");
        case WaitResult::kFailed:
            break;
    }
    co_return Error(Errc::kConnection, "waiting for the postgres socket failed");
}

asio::awaitable<std::optional<Error>> Wire::flush(Deadline deadline) {
    // PQflush can report "more to send" after the socket turned writable; loop until it
    // returns 0.
    for (;;) {
        const int flushed = PQflush(pg());
        if (flushed == 0) co_return std::nullopt;
        if (flushed < 0) co_return lastError();
        if (auto failed = co_await wait(Direction::kWrite, deadline)) co_return failed;
    }
}

asio::awaitable<std::optional<Error>> Wire::receive(Deadline deadline) {
    if (auto failed = co_await wait(Direction::kRead, deadline)) co_return failed;
    co_return consume();
}

std::optional<Error> Wire::consume() {
    if (PQconsumeInput(pg()) == 0) return lastError();
    return std::nullopt;
}

void Wire::requestCancel() {
    PGcancel* cancel = PQgetCancel(pg());
    if (cancel == nullptr) return;
    auto owned = std::shared_ptr<PGcancel>(cancel, PQfreeCancel);
    asio::post(blockingPool(), [owned] {
        char err[256];
        PQcancel(owned.get(), err, sizeof err);
    });
}

bool Wire::isAlive() {
    // Two reads: the first may only drain a termination notice, the second then sees EOF.
    for (int i = 0; i < 2; ++i) {
        if (!isOk() || PQconsumeInput(pg()) == 0) return false;
    }
    return isOk();
}

bool Wire::moveTo(const asio::any_io_executor& ex) {
    if (&context() == &asio::query(ex, asio::execution::context)) return true;
    const int fd = socket_.release();
    socket_ = asio::posix::stream_descriptor(ex);
    boost::system::error_code ec;
    socket_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace wgk::postgres::detail
