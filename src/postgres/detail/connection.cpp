/*
 * Drives one libpq connection from coroutines: libpq builds and parses the protocol, while socket
 * readiness comes from Asio. A statement goes out through a PQsend call, finishSend() and
 * flushAll(), and its answer comes back through collect() or collectPipeline(), which call
 * receive() until libpq has a whole result. Two flags tie the methods together: busy_ is set
 * before sending and cleared once the answer has been read to its end, and broken_ marks a
 * connection whose protocol state is lost. Prepared statement names are cached per connection in
 * statements_, which both run() and pipeline() fill through prepare().
 */
#include "postgres/detail/connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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

namespace wgk::postgres::detail {
namespace {

using base::Errc;
using base::Error;
using WaitType = asio::posix::stream_descriptor::wait_type;

// Host name lookup in PQconnectStartParams and the cancel request (a short connection of its
// own) block, so they run here instead of on the I/O threads.
asio::thread_pool& blockingPool() {
    // One thread, so lookups and cancel requests queue behind one another.
    static asio::thread_pool pool(1);
    return pool;
}

// Lets the early returns in open() close a half-made connection without naming it; on success
// release() hands it to the Connection.
struct ConnFinish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinish>;

// Replaces libpq's default notice processor, which prints server notices and warnings to stderr.
void ignoreNotice(void*, const char*) {}

enum class WaitResult { kReady, kCancelled, kTimeout, kFailed };

// Waits until the socket is readable or writable, the deadline passes or the coroutine is
// cancelled. It reads nothing itself; the caller must call into libpq afterwards to make progress.
asio::awaitable<WaitResult> waitSocket(asio::posix::stream_descriptor& socket,
                                       WaitType type,
                                       std::optional<Connection::Clock::time_point> deadline) {
    if (!deadline) {
        auto [ec] = co_await socket.async_wait(type, asio::as_tuple(asio::use_awaitable));
        // Checked before ec, because a cancelled wait also completes with an error and would
        // otherwise be reported as kFailed.
        if (base::isCancelled(co_await asio::this_coro::cancellation_state))
            co_return WaitResult::kCancelled;
        co_return ec ? WaitResult::kFailed : WaitResult::kReady;
    }
    asio::steady_timer timer(socket.get_executor(), *deadline);
    // Both waits start together, and the first to finish cancels the other. The loser's error code
    // is therefore just its cancellation, and only the winner's code means anything.
    auto [order, socketEc, timerEc] =
        co_await asio::experimental::make_parallel_group(socket.async_wait(type, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (base::isCancelled(co_await asio::this_coro::cancellation_state))
        co_return WaitResult::kCancelled;
    // order lists the operations as they finished, 0 for the socket and 1 for the timer. If the
    // timer fires first, order[0] is 1 with no timerEc, which gives kTimeout.
    if (order[0] == 1) co_return timerEc ? WaitResult::kFailed : WaitResult::kTimeout;
    co_return socketEc ? WaitResult::kFailed : WaitResult::kReady;
}

// asio takes ownership of the descriptor it is given, so it gets its own copy.
int dupSocket(int fd) {
    // Returns -1 with errno set on failure. The copy refers to the same open socket, so closing it
    // leaves libpq's own descriptor open.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Statements prepared per connection; more than this and the rest run unnamed.
constexpr std::size_t kMaxPrepared = 256;
// libpq's own limit on parameters; past it the unnamed path reports the error.
constexpr std::size_t kMaxPreparedParams = 65535;

// libpq reads text parameters up to their first NUL, which would silently turn "a\0b" into
// "a"; PostgreSQL text cannot hold NUL, so refuse as the server itself would.
std::optional<Error> nulParameter(const Params& params) {
    // Parameters are numbered from 1 in SQL, so a NUL in the value at index 0 is reported as "$1".
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params.value(i).find('\0') != std::string_view::npos) {
            return Error(Errc::kDatabase,
                         "parameter $" + std::to_string(i + 1) +
                             ": invalid byte sequence for encoding \"UTF8\": 0x00",
                         "22021");
        }
    }
    return std::nullopt;
}

// The error of a failed statement's result; kConnection (and `lost` set) when libpq produced
// it itself because the connection went away.
Error resultError(const PGresult* res, bool& lost) {
    // Fields that the result lacks come back as null, so each one is tested before it is used.
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    // Errors sent by the server carry a primary message; one without it was made by libpq. Callers
    // pass broken_ as `lost`, so this classification also retires the connection.
    if (primary == nullptr) {
        lost = true;
        return Error(Errc::kConnection, oneLine(PQresultErrorMessage(res)));
    }
    // Yields for instance "ERROR: relation "t" does not exist (SQLSTATE 42P01)", with the bare
    // state kept separately for code such as the stale statement check in run().
    std::string message = severity ? std::string(severity) + ": " : "";
    message += primary;
    if (state != nullptr) message += std::string(" (SQLSTATE ") + state + ")";
    return Error(Errc::kDatabase, message, state ? state : "");
}

// Reads errno, so it must be called straight after the failed system call.
Error errnoError(const char* what) {
    return Error(Errc::kConnection, std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Error cancelledError() {
    return Error(Errc::kCancelled, "postgres operation cancelled");
}

// Folds a multi-line libpq message into one line: "a\n\tb\n" becomes "a; b". Trailing newlines and
// spaces go first, so the result does not end in a dangling separator.
std::string oneLine(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.remove_suffix(1);
    }
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '\n') {
            out += message[i];
            continue;
        }
        // Skips the indentation of the continuation line, so that it does not follow the "; " as
        // extra blanks.
        while (i + 1 < message.size() && (message[i + 1] == '\t' || message[i + 1] == ' ')) {
            ++i;
        }
        out += "; ";
    }
    return out;
}

// Connects in two stages: the blocking start runs on the worker pool, then the handshake is polled
// here with a socket wait between steps. `settings` is held by reference and its strings are
// passed on as pointers, so it must outlive the coroutine.
asio::awaitable<base::Result<std::unique_ptr<Connection>>> Connection::open(
    asio::any_io_executor ex, const ConnectSettings& settings) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    // Pairs the two lists by index, so `values` must be at least as long as `keywords`.
    for (std::size_t i = 0; i < settings.keywords.size(); ++i) {
        keywords.push_back(settings.keywords[i].c_str());
        values.push_back(settings.values[i].c_str());
    }
    // libpq takes no count and stops at the first null keyword.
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
    // PQconnectStartParams returns null only when it cannot allocate the object; other failures
    // give an object with status CONNECTION_BAD that holds the message.
    if (!pg) co_return Error(Errc::kConnection, "out of memory allocating a postgres connection");
    if (PQstatus(pg.get()) == CONNECTION_BAD) {
        co_return Error(Errc::kConnection, oneLine(PQerrorMessage(pg.get())));
    }
    PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);

    // One absolute deadline covers every wait below, so several server addresses share the limit
    // instead of each getting it afresh. It stays empty for a timeout of zero, which makes
    // waitSocket() skip the timer.
    std::optional<Clock::time_point> deadline;
    if (settings.connectTimeout.count() > 0) deadline = Clock::now() + settings.connectTimeout;

    // libpq asks that the first step be treated as if PQconnectPoll had just returned
    // PGRES_POLLING_WRITING: wait for writability, then poll.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            co_return Error(Errc::kConnection, oneLine(PQerrorMessage(pg.get())));
        }
        // libpq may switch sockets between polls (next address, retry without TLS), so each
        // wait watches the socket of the moment.
        const int fd = dupSocket(PQsocket(pg.get()));
        if (fd < 0) co_return errnoError("duplicate postgres socket");
        // Lives for one turn of the loop; its destructor closes the copy and leaves libpq's socket
        // alone.
        asio::posix::stream_descriptor socket(ex, fd);
        const auto type =
            status == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write;
        switch (co_await waitSocket(socket, type, deadline)) {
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

    // Without this the PQsend and COPY calls could block the I/O thread on a full socket. In
    // exchange, output may stay in libpq's buffer until flushAll() has pushed it out.
    if (PQsetnonblocking(pg.get(), 1) != 0) {
        co_return Error(Errc::kConnection, oneLine(PQerrorMessage(pg.get())));
    }
    // The copies made in the loop are closed by now, so the finished connection gets one that
    // lasts as long as it does.
    const int fd = dupSocket(PQsocket(pg.get()));
    if (fd < 0) co_return errnoError("duplicate postgres socket");
    co_return std::unique_ptr<Connection>(
        new Connection(pg.release(), asio::posix::stream_descriptor(ex, fd)));
}

// Takes ownership of `conn`, which the destructor finishes, and of the descriptor copy in
// `socket`.
Connection::Connection(PGconn* conn, asio::posix::stream_descriptor socket)
    : conn_(conn), socket_(std::move(socket)), createdAt_(Clock::now()) {}

// Two descriptors are closed here: socket_ closes the copy that Asio watches, and PQfinish closes
// libpq's own.
Connection::~Connection() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    PQfinish(conn_);
}

// busy_ is still set if an operation was abandoned part-way, for example by an exception, and then
// unread results may be pending. The transaction check also keeps back a connection returned
// inside an open or failed transaction.
bool Connection::isReusable() const {
    return !broken_ && !busy_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::moveTo(const asio::any_io_executor& ex) {
    // Compares contexts rather than executors: another executor of the same context needs no new
    // registration, and socket_ then keeps the one it has.
    if (&context() == &asio::query(ex, asio::execution::context)) return true;
    // release() gives the descriptor up without closing it, and cancels outstanding waits, which
    // is why the connection must be idle here.
    const int fd = socket_.release();
    socket_ = asio::posix::stream_descriptor(ex);
    boost::system::error_code ec;
    socket_.assign(fd, ec);
    // After a failed assign nothing owns the descriptor, so it is closed by hand. With no socket
    // left to wait on, the connection is marked broken.
    if (ec) {
        ::close(fd);
        broken_ = true;
        return false;
    }
    return true;
}

bool Connection::isAlive() {
    // Two reads: the first may only drain a termination notice, the second then sees EOF.
    for (int i = 0; i < 2; ++i) {
        if (PQstatus(conn_) != CONNECTION_OK || PQconsumeInput(conn_) == 0) return false;
    }
    return PQstatus(conn_) == CONNECTION_OK;
}

// For failures after which the protocol state can't be relied on. Once broken_ is set, run(),
// copyIn() and pipeline() refuse to start and isReusable() returns false.
Error Connection::fail(Errc code, std::string message) {
    broken_ = true;
    return Error(code, std::move(message));
}

// Gives up on a statement that the server may still be running. Its results will not be read, so
// the connection is marked broken; the cancel request merely asks the server to stop early, and
// nobody waits for its outcome.
Error Connection::cancelRunning() {
    broken_ = true;
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel != nullptr) {
        // The PGcancel holds its own copy of the connection's address and key, so the posted job
        // does not need this Connection to be still alive.
        auto owned = std::shared_ptr<PGcancel>(cancel, PQfreeCancel);
        asio::post(blockingPool(), [owned] {
            char err[256];
            PQcancel(owned.get(), err, sizeof err);
        });
    }
    return cancelledError();
}

asio::awaitable<base::Result<std::vector<std::string>>> Connection::waitNotifications() {
    std::vector<std::string> payloads;
    for (;;) {
        // PQnotifies only looks at input already read, so the socket is drained first. This also
        // finds notifications that arrived before the call, without waiting for new data.
        if (PQconsumeInput(conn_) == 0) {
            co_return fail(Errc::kConnection, oneLine(PQerrorMessage(conn_)));
        }
        // Each PGnotify belongs to the caller and has to be freed with PQfreemem after its payload
        // is copied.
        while (PGnotify* n = PQnotifies(conn_)) {
            payloads.emplace_back(n->extra != nullptr ? n->extra : "");
            PQfreemem(n);
        }
        if (!payloads.empty()) co_return payloads;
        // No statement is running, so a cancelled wait sends no cancel request and leaves the
        // connection usable. No payload is dropped either, as the wait is reached only with an
        // empty list.
        if (auto failed = co_await awaitSocket(false, false)) co_return std::move(*failed);
    }
}

// The coroutine starts when it is awaited and keeps a view of `sql` and a pointer to `params`, so
// both must live until it completes.
asio::awaitable<base::Result<Rows>> Connection::exec(std::string_view sql, const Params& params) {
    return run(sql, &params);
}

// Null params select the simple protocol in run(), which also skips the statement cache.
asio::awaitable<base::Result<Rows>> Connection::execSimple(std::string_view sql) {
    return run(sql, nullptr);
}

// Sends one statement in one of three forms and collects its result: by prepared name, unnamed
// with parameters when prepare() gives no name or there are too many parameters, or as plain text
// when `params` is null.
asio::awaitable<base::Result<Rows>> Connection::run(std::string_view sql, const Params* params) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        co_return Error(Errc::kConnection, "postgres connection is no longer usable");
    }
    if (params != nullptr) {
        if (auto refused = nulParameter(*params)) co_return std::move(*refused);
    }
    for (bool retried = false;; retried = true) {
        const char* statement = nullptr;
        if (params != nullptr && params->size() <= kMaxPreparedParams) {
            auto prepared = co_await prepare(sql);
            if (!prepared) co_return prepared.error();
            statement = *prepared;
        }
        // Set again because collect() inside prepare() cleared it. From here until collect()
        // reaches the end, the connection must not be reused.
        busy_ = true;
        int sent = 0;
        // libpq wants a NUL-terminated string, which a string_view does not promise, so the
        // unnamed forms send a copy.
        std::string text;
        if (statement != nullptr) {
            const auto values = params->pointers();
            // The null lengths and formats mean that all parameters are NUL-terminated text, and
            // the final 0 asks for results in text.
            sent = PQsendQueryPrepared(conn_,
                                       statement,
                                       static_cast<int>(values.size()),
                                       values.data(),
                                       nullptr,
                                       nullptr,
                                       0);
        } else if (params != nullptr) {
            text.assign(sql);
            const auto values = params->pointers();
            sent = PQsendQueryParams(conn_,
                                     text.c_str(),
                                     static_cast<int>(values.size()),
                                     nullptr,
                                     values.data(),
                                     nullptr,
                                     nullptr,
                                     0);
        } else {
            text.assign(sql);
            sent = PQsendQuery(conn_, text.c_str());
        }
        auto refused = co_await finishSend(sent);
        if (refused) co_return std::move(*refused);
        auto result = co_await collect();
        // A table changed under a cached statement so that its result changed, and the server
        // refuses to run it: prepare it afresh. Outside a transaction nothing was done, so the
        // statement simply runs again.
        if (!result && statement != nullptr && result.error().sqlstate() == "0A000") {
            // The next prepare() picks a new name from its counter, so it cannot clash with the
            // old statement still known to the server.
            statements_.erase(statements_.find(sql));
            // Inside a transaction the error has already aborted it, so the failure goes to the
            // caller, but with the cache entry gone a later call prepares afresh. `retried` limits
            // this to one rerun.
            if (!retried && PQtransactionStatus(conn_) == PQTRANS_IDLE) continue;
        }
        co_return result;
    }
}

// Runs in three steps: send the statement and wait for the server to enter COPY mode, stream the
// chunks, then end the copy and collect the statement's own result. If `next` throws, busy_ stays
// set and the connection is not reused.
asio::awaitable<base::Result<Rows>> Connection::copyIn(std::string_view sql,
                                                       const CopyChunks& next) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        co_return Error(Errc::kConnection, "postgres connection is no longer usable");
    }
    busy_ = true;
    const std::string text(sql);
    if (auto refused = co_await finishSend(PQsendQuery(conn_, text.c_str())); refused) {
        co_return std::move(*refused);
    }
    // Makes collect() return at PGRES_COPY_IN instead of treating it as unexpected. It returns
    // early there, so busy_ stays set until the collect() at the end.
    expectCopyIn_ = true;
    auto started = co_await collect();
    expectCopyIn_ = false;
    if (!started) co_return started.error();
    std::string chunk;
    for (;;) {
        chunk.clear();
        // The last call may fill the chunk and return false at once; that data is still sent,
        // because `more` is tested after the chunk goes out.
        const bool more = next(chunk);
        if (!chunk.empty()) {
            // 0 means libpq's buffer is full: flush it (waiting for the socket) and retry.
            for (;;) {
                const int put = PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size()));
                if (put < 0) co_return fail(Errc::kConnection, oneLine(PQerrorMessage(conn_)));
                if (put > 0) break;
                if (auto e = co_await flushAll(); e) co_return std::move(*e);
            }
            // Flushing here keeps about one chunk in libpq's buffer, however large the whole copy
            // is.
            if (auto e = co_await flushAll(); e) co_return std::move(*e);
        }
        if (!more) break;
    }
    for (;;) {
        // The null message ends the copy normally; a text would make the server fail it. As with
        // the data, 0 means that nothing was queued and the call must be repeated.
        const int ended = PQputCopyEnd(conn_, nullptr);
        if (ended < 0) co_return fail(Errc::kConnection, oneLine(PQerrorMessage(conn_)));
        if (ended > 0) break;
        if (auto e = co_await flushAll(); e) co_return std::move(*e);
    }
    if (auto e = co_await flushAll(); e) co_return std::move(*e);
    co_return co_await collect();
}

// Returns the server-side name for `sql`, preparing it on first use. A null name is a success too:
// it tells the caller that the cache is full and the statement must run unnamed.
asio::awaitable<base::Result<const char*>> Connection::prepare(std::string_view sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) co_return it->second.c_str();
    // Beyond the cap, rare statements run unnamed rather than pile up on the server.
    if (statements_.size() >= kMaxPrepared) co_return nullptr;
    // Counts upwards instead of using the cache's size, because entries are erased when stale and
    // a reused name would clash with one the server still holds.
    std::string name = "wgk_" + std::to_string(++preparedCount_);
    const std::string text(sql);
    busy_ = true;
    const int sent = PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr);
    auto refused = co_await finishSend(sent);
    if (refused) co_return std::move(*refused);
    auto prepared = co_await collect();
    if (!prepared) co_return prepared.error();
    // Cached only after the server accepted it, so a statement that fails to parse is tried again
    // next time.
    auto it = statements_.emplace(text, std::move(name)).first;
    co_return it->second.c_str();
}

// Takes the return value of the PQsend call made just before, while PQerrorMessage still describes
// that call: 0 means refused, 1 means queued and still to be flushed.
asio::awaitable<std::optional<Error>> Connection::finishSend(int sent) {
    if (sent == 0) {
        // A refused call (too many parameters) leaves a healthy connection behind.
        if (PQstatus(conn_) == CONNECTION_OK && PQisBusy(conn_) == 0) {
            busy_ = false;
            co_return Error(Errc::kInvalid, oneLine(PQerrorMessage(conn_)));
        }
        co_return fail(Errc::kConnection, oneLine(PQerrorMessage(conn_)));
    }
    co_return co_await flushAll();
}

asio::awaitable<std::optional<Error>> Connection::flushAll() {
    // PQflush can report "more to send" after the socket turned writable; loop until it
    // returns 0.
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed == 0) co_return std::nullopt;
        if (flushed < 0) co_return fail(Errc::kConnection, oneLine(PQerrorMessage(conn_)));
        // Passes `running` as true: part of the statement may have reached the server, so a
        // cancellation here asks the server to stop and breaks the connection.
        if (auto failed = co_await awaitSocket(true, true)) co_return failed;
    }
}

// Reads everything the server answers to one send and returns the last successful result, or the
// first error. It must read up to the null that ends the sequence, because libpq accepts no new
// statement before that.
asio::awaitable<base::Result<Rows>> Connection::collect() {
    Rows last;
    std::optional<Error> firstError;
    for (;;) {
        // PQgetResult would block while libpq is busy, so it is called only once PQisBusy reports
        // 0.
        while (PQisBusy(conn_) == 0) {
            PGresult* res = PQgetResult(conn_);
            if (res == nullptr) {
                if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
                if (firstError) {
                    // A server being shut down may send a proper error before it closes the
                    // socket. The code then becomes kConnection, so that callers see a lost
                    // connection, while the message and SQLSTATE are kept.
                    if (broken_) {
                        co_return Error(
                            Errc::kConnection, firstError->message(), firstError->sqlstate());
                    }
                    busy_ = false;
                    co_return *firstError;
                }
                if (broken_) {
                    co_return Error(Errc::kConnection, oneLine(PQerrorMessage(conn_)));
                }
                busy_ = false;
                co_return last;
            }
            Rows rows(res);
            switch (PQresultStatus(res)) {
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    // A script "SELECT 1; SELECT 2" passes here twice and returns the rows of the
                    // second. After an error, later results are read but dropped.
                    if (!firstError) last = std::move(rows);
                    break;
                case PGRES_FATAL_ERROR:
                case PGRES_NONFATAL_ERROR:
                    if (!firstError) firstError = resultError(res, broken_);
                    break;
                case PGRES_COPY_IN:
                    if (expectCopyIn_ && !firstError) {
                        expectCopyIn_ = false;
                        co_return last;
                    }
                    [[fallthrough]];
                default:
                    // Pipeline results outside collectPipeline and COPY outside copyIn are
                    // never requested; the protocol state is unknown now, so the connection
                    // cannot be trusted.
                    co_return fail(Errc::kConnection,
                                   std::string("unexpected postgres result: ") +
                                       PQresStatus(PQresultStatus(res)));
            }
        }
        if (auto failed = co_await receive()) co_return std::move(*failed);
    }
}

// Waits on socket_ without a deadline and turns the outcome into an error or nothing. `running`
// says whether a statement is in progress, which decides if a cancellation has to reach the server
// and break the connection.
asio::awaitable<std::optional<Error>> Connection::awaitSocket(bool write, bool running) {
    // Named, not awaited in the switch: GCC 12 miscompiles a co_await as the first statement's
    // switch condition (the coroutine traps on resumption).
    const WaitResult waited = co_await waitSocket(
        socket_, write ? WaitType::wait_write : WaitType::wait_read, std::nullopt);
    switch (waited) {
        case WaitResult::kReady:
            co_return std::nullopt;
        case WaitResult::kCancelled:
            co_return running ? cancelRunning() : cancelledError();
        // No deadline is passed above, so a timeout is not expected; it is listed to keep the
        // switch complete.
        case WaitResult::kTimeout:
        case WaitResult::kFailed:
            break;
    }
    co_return fail(Errc::kConnection, "waiting for the postgres socket failed");
}

// Reads whatever has arrived into libpq's buffer. That may be just part of a message, so callers
// check PQisBusy again and come back if needed.
asio::awaitable<std::optional<Error>> Connection::receive() {
    if (auto failed = co_await awaitSocket(false, true)) co_return failed;
    if (PQconsumeInput(conn_) == 0) {
        co_return fail(Errc::kConnection, oneLine(PQerrorMessage(conn_)));
    }
    co_return std::nullopt;
}

// Works on the statements that pass the parameter check: prepares them all, queues them in
// pipeline mode, collects one result each, and merges these with the refusals into the caller's
// order. The loop runs a second time only after a stale cached statement.
asio::awaitable<std::vector<base::Result<Rows>>> Connection::pipeline(
    std::span<const Statement> stmts, PipelineSync sync, const ResultSink& sink) {
    using Results = std::vector<base::Result<Rows>>;
    auto all = [&](const Error& e) { return Results(stmts.size(), base::Result<Rows>(e)); };
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        co_return all(Error(Errc::kConnection, "postgres connection is no longer usable"));
    }
    // A statement refused before sending fails alone, as it would on its own; the others
    // still go out.
    std::vector<std::optional<Error>> refusals(stmts.size());
    std::vector<const Statement*> toSend;
    toSend.reserve(stmts.size());
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        refusals[i] = nulParameter(stmts[i].params);
        if (!refusals[i]) toSend.push_back(&stmts[i]);
    }
    ResultSink sentSink;
    if (sink) {
        // Turns an index among the sent statements into the caller's. If statement 1 of 0, 1, 2
        // was refused, the second one sent points at stmts[2], so index 1 becomes 2.
        sentSink = [&](std::size_t i, Rows& rows) {
            sink(static_cast<std::size_t>(toSend[i] - stmts.data()), rows);
        };
    }
    // Whether a transaction left failed after the pipeline is one the pipeline began itself.
    const bool startedIdle = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    // Needs exactly one entry in `sent` for each statement that was not refused. With statement 1
    // of three refused, sent {A, C} becomes {A, refusal, C}.
    auto merge = [&](Results sent) {
        Results out;
        out.reserve(stmts.size());
        auto next = sent.begin();
        for (auto& refused : refusals) {
            if (refused) {
                out.emplace_back(std::move(*refused));
            } else {
                out.push_back(std::move(*next++));
            }
        }
        return out;
    };
    if (toSend.empty()) co_return merge({});
    for (bool retried = false;; retried = true) {
        // Holds pointers to strings stored in statements_ while further prepares add entries, so
        // that container must not move its elements when it grows.
        std::vector<const char*> names;
        names.reserve(toSend.size());
        for (const Statement* s : toSend) {
            const char* name = nullptr;
            if (s->params.size() <= kMaxPreparedParams) {
                auto prepared = co_await prepare(s->sql);
                // No statement of this pass has been sent yet, so all of them are reported with
                // the same error.
                if (!prepared) co_return all(prepared.error());
                name = *prepared;
            }
            names.push_back(name);
        }
        // Past the statement cache the pipeline would need unnamed statements; running them
        // one by one keeps that rare path simple.
        if (std::find(names.begin(), names.end(), nullptr) != names.end()) {
            Results out;
            out.reserve(toSend.size());
            for (std::size_t i = 0; i < toSend.size(); ++i) {
                out.push_back(co_await run(toSend[i]->sql, &toSend[i]->params));
                if (sentSink && out.back()) sentSink(i, *out.back());
            }
            co_return merge(std::move(out));
        }
        // Preparing has to be finished before this point, because collect() treats pipeline
        // results as unexpected.
        if (PQenterPipelineMode(conn_) == 0) {
            co_return all(fail(Errc::kConnection, oneLine(PQerrorMessage(conn_))));
        }
        busy_ = true;
        // Carries the outcome of each libpq call, so the first refusal stops the loop and skips
        // the calls after it.
        int sent = 1;
        const bool syncEach = sync == PipelineSync::kEach;
        for (std::size_t i = 0; i < toSend.size() && sent != 0; ++i) {
            const auto values = toSend[i]->params.pointers();
            sent = PQsendQueryPrepared(conn_,
                                       names[i],
                                       static_cast<int>(values.size()),
                                       values.data(),
                                       nullptr,
                                       nullptr,
                                       0);
            // The server holds small results back until a sync or a flush request.
            if (sent != 0 && sink) sent = PQsendFlushRequest(conn_);
            // The last statement gets its sync after the loop, whichever mode is used. Three
            // statements with kEach make two syncs here and one below, with kOnce just the one
            // below, matching the count given to collectPipeline().
            if (sent != 0 && syncEach && i + 1 < toSend.size()) sent = PQpipelineSync(conn_);
        }
        if (sent != 0) sent = PQpipelineSync(conn_);
        // A refusal half-way leaves queued statements behind: the connection cannot be reused.
        if (sent == 0) co_return all(fail(Errc::kConnection, oneLine(PQerrorMessage(conn_))));
        if (auto refused = co_await finishSend(sent)) co_return all(*refused);
        Results results =
            co_await collectPipeline(toSend.size(), syncEach ? toSend.size() : 1, sentSink);
        if (broken_) co_return merge(std::move(results));
        // Fails if results are still unread. The ones collected are genuine and are returned all
        // the same, but the connection can't be used again.
        if (PQexitPipelineMode(conn_) == 0) {
            broken_ = true;
            co_return merge(std::move(results));
        }
        busy_ = false;
        // As in run(): a cached statement whose table changed shape is prepared afresh. In one
        // transaction the failure undid everything, so the pipeline runs once more; with a
        // transaction each, the statements around it took effect and must not run twice, so
        // that failure is returned.
        bool stale = false;
        for (std::size_t i = 0; i < toSend.size(); ++i) {
            if (!results[i] && results[i].error().sqlstate() == "0A000") {
                // The same SQL may appear twice in one pipeline, in which case the first failure
                // has already erased the shared entry.
                if (auto it = statements_.find(toSend[i]->sql); it != statements_.end()) {
                    statements_.erase(it);
                }
                stale = true;
            }
        }
        if (stale && !retried && !syncEach) {
            // A transaction the pipeline began (BEGIN among its statements) failed with it and
            // is still open: it goes first.
            if (startedIdle && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
                if (!co_await run("ROLLBACK", nullptr)) co_return merge(std::move(results));
            }
            if (PQtransactionStatus(conn_) == PQTRANS_IDLE) continue;
        }
        co_return merge(std::move(results));
    }
}

// Reads the answers to `count` statements and `syncs` sync points. Each statement's results end
// with a null, which closes its entry, while a sync arrives as a result of its own; the function
// returns at the last sync.
asio::awaitable<std::vector<base::Result<Rows>>> Connection::collectPipeline(
    std::size_t count, std::size_t syncs, const ResultSink& sink) {
    std::size_t synced = 0;
    std::vector<base::Result<Rows>> results;
    results.reserve(count);
    Rows last;
    std::optional<Error> firstError;
    // Keeps the results already complete and gives the error to the remaining slots, so the caller
    // still receives one entry per statement.
    auto failRest = [&](const Error& e) {
        while (results.size() < count) results.emplace_back(e);
        return std::move(results);
    };
    for (;;) {
        while (PQisBusy(conn_) == 0) {
            PGresult* res = PQgetResult(conn_);
            if (res == nullptr) {
                // The end of one statement's results.
                if (PQstatus(conn_) != CONNECTION_OK) {
                    co_return failRest(fail(Errc::kConnection, oneLine(PQerrorMessage(conn_))));
                }
                // All statements are closed, so another null means that libpq has nothing left
                // although a sync is still due.
                if (results.size() == count) {
                    co_return failRest(
                        fail(Errc::kConnection, "postgres pipeline ended without its sync"));
                }
                if (firstError) {
                    results.emplace_back(*firstError);
                } else {
                    // results.size() is the index of the statement just finished. The sink runs
                    // before the rows are stored, so whatever it moves out is missing from the
                    // returned entry.
                    if (sink) sink(results.size(), last);
                    results.emplace_back(std::move(last));
                }
                // Clears what this statement left behind, or the next one would inherit its rows
                // or its error.
                last = Rows();
                firstError.reset();
                continue;
            }
            Rows rows(res);
            switch (PQresultStatus(res)) {
                case PGRES_PIPELINE_SYNC:
                    // With kEach the earlier syncs just separate statements; the last one ends the
                    // pipeline, and by then each statement must have its entry.
                    if (++synced < syncs) break;
                    if (results.size() != count) {
                        co_return failRest(
                            fail(Errc::kConnection, "postgres pipeline synced too early"));
                    }
                    co_return results;
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    if (!firstError) last = std::move(rows);
                    break;
                case PGRES_PIPELINE_ABORTED:
                    // With kOnce, if the second of three statements fails, the results are the
                    // first one's rows, the second one's own error and this error for the third.
                    if (!firstError) {
                        firstError = Error(Errc::kDatabase,
                                           "statement skipped after an earlier one in its "
                                           "pipeline failed",
                                           std::string(kSkippedSqlstate));
                    }
                    break;
                case PGRES_FATAL_ERROR:
                case PGRES_NONFATAL_ERROR:
                    if (!firstError) firstError = resultError(res, broken_);
                    // resultError() found a lost connection, so no further results can come and
                    // the remaining statements fail with the same error.
                    if (broken_) co_return failRest(*firstError);
                    break;
                default:
                    co_return failRest(fail(Errc::kConnection,
                                            std::string("unexpected postgres result: ") +
                                                PQresStatus(PQresultStatus(res))));
            }
        }
        if (auto failed = co_await receive()) co_return failRest(*failed);
    }
}

}  // namespace wgk::postgres::detail
