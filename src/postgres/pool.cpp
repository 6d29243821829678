/*
 * Lends a bounded number of postgres connections to coroutines and runs single statements on them.
 * A caller takes a usable idle connection, opens a new one while the count allows, or joins a
 * queue. A grant without an error carries either a connection or, when null, the right to open
 * one. The pool's mutex guards the idle list, the queue, the count and the closed flag; waiting
 * coroutines are resumed only after it is released. A periodic check on a strand weeds out idle
 * connections until close stops it.
 */
#include "postgres/pool.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "base/metrics.hpp"
#include "base/text.hpp"
#include "postgres/detail/errors.hpp"

namespace wgk::postgres {

using base::Errc;
using base::Error;

namespace detail {

using Grant = std::unique_ptr<Connection>;  // nullptr: permission to open a new connection
using WaitSignature = void(boost::system::error_code, Grant);

// The suspended coroutine of a waiter, type-erased; complete() resumes it through its own
// executor (a strand keeps its guarantee).
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(boost::system::error_code ec, Grant grant) = 0;
};

// Keeps the concrete handler and executor types behind Completion, so that a Waiter can hold
// whatever handler asio hands over. The handler is moved out when it completes, so complete may be
// called only once.
template <class Handler, class Executor>
struct CompletionFor final : Completion {
    CompletionFor(Handler h, Executor e) : handler(std::move(h)), ex(std::move(e)) {}
    void complete(boost::system::error_code ec, Grant grant) override {
        // Posted rather than called, so the waiter never resumes inside the stack of whoever
        // released the connection, a Lease destructor for instance.
        asio::post(ex, [h = std::move(handler), ec, g = std::move(grant)]() mutable {
            std::move(h)(ec, std::move(g));
        });
    }
    Handler handler;
    Executor ex;
};

using WaitHandler = std::unique_ptr<Completion>;

/// A coroutine queued for a connection. Guarded by the pool's mutex. A grant that arrives
/// before the coroutine has suspended is parked here.
struct Waiter {
    // Null until the coroutine has suspended; settleLocked tells the two cases apart by it.
    WaitHandler handler;
    // Set when any outcome is parked, errors too: a pool closed before the coroutine suspends
    // leaves true here and shut_down in ec.
    bool granted = false;
    boost::system::error_code ec;
    Grant conn;
};

// Shared by the pool and its health coroutine, so the timer outlives the pool while the coroutine
// still waits on it. The strand is declared first because the timer is built on it.
struct HealthState {
    explicit HealthState(const asio::any_io_executor& ex)
        : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    // Read and written only on the strand, so it needs no mutex.
    bool stopped = false;
};

}  // namespace detail

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back to its own pool before pool_ is overwritten.
        reset();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

void Lease::reset() {
    // A moved-from or already reset lease has no connection, so this does nothing for it. The pool
    // reference is dropped last because it may be the one that keeps the pool alive during
    // release.
    if (conn_) pool_->release(std::move(conn_));
    pool_.reset();
}

namespace {

using detail::Grant;
using detail::Waiter;
using detail::WaitHandler;

// These defaults stand in for configured values that are zero or negative.
constexpr int kDefaultMaxConns = 20;
constexpr std::chrono::milliseconds kDefaultLifetime = std::chrono::hours(1);
constexpr std::chrono::milliseconds kDefaultIdleTime = std::chrono::minutes(30);
constexpr std::chrono::milliseconds kDefaultHealthPeriod = std::chrono::seconds(30);
constexpr auto kTrustIdleFor = std::chrono::seconds(1);

Error closedError() {
    return Error(Errc::kConnection, "postgres pool is closed");
}

// A completion to run once the pool's mutex is released: handlers never run under it.
struct Delivery {
    WaitHandler handler;
    boost::system::error_code ec;
    Grant grant;

    void run() { handler->complete(ec, std::move(grant)); }
};

// Completes a waiter that has left the queue (caller holds the mutex): hands the result to its
// handler, or parks it for a coroutine that has not suspended yet.
std::optional<Delivery> settleLocked(Waiter& w, boost::system::error_code ec, Grant grant) {
    if (w.handler) return Delivery{std::move(w.handler), ec, std::move(grant)};
    // The coroutine is still on its way to suspending; waitTurn finds this outcome under the same
    // mutex and delivers it itself.
    w.granted = true;
    w.ec = ec;
    w.conn = std::move(grant);
    return std::nullopt;
}

struct WaitMetrics {
    base::metrics::Counter waits;
    base::metrics::Histogram waited;
};

// Registered once per process and shared by all pools, since the static is initialised on the
// first call.
const WaitMetrics& waitMetrics() {
    static const WaitMetrics m{
        base::metrics::registry().counter("wgk_db_pool_waits_total",
                                          "Times a caller waited for a pool connection."),
        base::metrics::registry().histogram("wgk_db_pool_wait_seconds",
                                            "Time callers waited for a pool connection.")};
    return m;
}

std::chrono::milliseconds positiveOr(std::chrono::milliseconds v, std::chrono::milliseconds def) {
    return v.count() > 0 ? v : def;
}

}  // namespace

Pool::Pool(Token, asio::any_io_executor ex, Settings settings)
    : ex_(std::move(ex)),
      settings_(std::move(settings)),
      health_(std::make_shared<detail::HealthState>(ex_)) {
    (void)waitMetrics();
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
Pool::~Pool() {
    // Leases and coroutines inside acquire hold a shared_ptr to the pool, so none of them is left
    // by now.
    close();
}

asio::awaitable<base::Result<Rows>> Pool::exec(std::string_view sql, const Params& p) {
    auto lease = co_await acquire();
    if (!lease) co_return lease.error();
    // A grant that beat the cancellation still stands, so acquire can succeed for a cancelled
    // caller. Checking here keeps the statement from starting; the lease gives the connection back
    // on return.
    if (base::isCancelled(co_await asio::this_coro::cancellation_state)) {
        co_return detail::cancelledError();
    }
    co_return co_await lease->conn().exec(sql, p);
}

asio::awaitable<base::Result<Rows>> Pool::queryRow(std::string_view sql, const Params& p) {
    auto rows = co_await exec(sql, p);
    // Only an empty result is turned into an error; several rows pass through as they are, and so
    // does a failure of exec.
    if (rows && rows->empty()) co_return Error(Errc::kNoRows, "no rows in result set");
    co_return rows;
}

asio::awaitable<std::vector<base::Result<Rows>>> Pool::pipeline(std::span<const Statement> stmts,
                                                                PipelineSync sync,
                                                                const ResultSink& sink) {
    auto lease = co_await acquire();
    // The caller gets one result per statement even when none ran: three statements and a failed
    // acquire give three copies of the error. The sink is not called.
    if (!lease) co_return std::vector<base::Result<Rows>>(stmts.size(), lease.error());
    if (base::isCancelled(co_await asio::this_coro::cancellation_state)) {
        co_return std::vector<base::Result<Rows>>(stmts.size(), detail::cancelledError());
    }
    co_return co_await lease->conn().pipeline(stmts, sync, sink);
}

asio::awaitable<base::Result<void>> Pool::execScript(std::string_view sql) {
    auto lease = co_await acquire();
    if (!lease) co_return lease.error();
    if (base::isCancelled(co_await asio::this_coro::cancellation_state)) {
        co_return detail::cancelledError();
    }
    auto r = co_await lease->conn().execSimple(sql);
    if (!r) co_return r.error();
    co_return base::Result<void>{};
}

// Works in up to three stages: under the mutex it picks an idle connection, reserves a slot or
// queues; then, unlocked, it tests the idle one and starts over if that is unusable; last it waits
// for its turn or opens a connection of its own.
asio::awaitable<base::Result<Lease>> Pool::acquire() {
    // Declared before the slot guard below and so destroyed after it, which keeps the guard's raw
    // pool pointer valid.
    auto self = shared_from_this();
    const auto caller = co_await asio::this_coro::executor;
    const auto* home = &asio::query(caller, asio::execution::context);
    std::unique_ptr<Connection> conn;
    std::shared_ptr<Waiter> waiter;
    for (;;) {
        std::optional<Idle> candidate;
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return closedError();
            if (!idle_.empty()) {
                // The newest connection whose socket lives on the caller's context: its
                // completions then need no hop to another thread.
                auto it = std::find_if(idle_.rbegin(), idle_.rend(), [home](const Idle& i) {
                    return &i.conn->context() == home;
                });
                // A reverse iterator's base is one past its element: with idle A, B, C and a match
                // on B, base is C and the step back gives B. Without a match the last one, C, is
                // taken; the list is not empty here, so it exists.
                auto pick = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
                candidate = std::move(*pick);
                idle_.erase(pick);
            } else if (open_ < settings_.maxConns) {
                // The slot is counted before the connection is opened, in the same locked section
                // as the test. With a limit of 20 and 19 open, the first caller makes it 20 and a
                // second one queues instead of opening a 21st.
                ++open_;
            } else {
                // Queued under the same lock that found nothing free, so a connection released in
                // between cannot be missed.
                waiters_.push_back(waiter = std::make_shared<Waiter>());
            }
        }
        // No candidate means this call either holds a reserved slot or stands in the queue, and
        // waiter tells which.
        if (!candidate) break;
        const auto now = Connection::Clock::now();
        // A connection used within the last second is taken on trust: probing it costs two
        // system calls per query, and a dead one still fails its query cleanly.
        if (!isExpired(*candidate->conn, now) &&
            ((!candidate->suspect && now - candidate->since < kTrustIdleFor) ||
             candidate->conn->isAlive()) &&
            candidate->conn->moveTo(caller)) {
            conn = std::move(candidate->conn);
            break;
        }
        // The connection is destroyed before its slot is given up. The slot may go to a queued
        // coroutine, so the loop then looks at the pool afresh instead of assuming it may open a
        // replacement.
        candidate->conn.reset();
        releaseSlot();
    }
    if (conn) co_return Lease(self, std::move(conn));

    if (waiter) {
        const auto since = std::chrono::steady_clock::now();
        // Named results instead of structured bindings: GCC 12 destroys temporaries of a
        // co_await inside a binding twice.
        auto turn = co_await waitTurn(waiter);
        waitMetrics().waits.add();
        waitMetrics().waited.observe(std::chrono::steady_clock::now() - since);
        // Neither error comes with a slot or a connection, so there is nothing to give back on
        // these two returns.
        if (turn.first == asio::error::operation_aborted) co_return detail::cancelledError();
        if (turn.first) co_return closedError();
        // A null connection without an error is a slot, and the code falls through to open one.
        if (turn.second) {
            // Handed over from another context, perhaps; a failed move leaves it broken, and
            // the statement then fails as on any lost connection.
            turn.second->moveTo(caller);
            co_return Lease(self, std::move(turn.second));
        }
    }

    // This coroutine now owns one slot of the count; give it back on every way out.
    struct SlotGuard {
        Pool* pool;
        ~SlotGuard() {
            if (pool) pool->releaseSlot();
        }
    } guard{this};
    auto opened = co_await Connection::open(caller, settings_.connect);
    if (!opened) co_return opened.error();
    // The slot now belongs to the opened connection and is given back through its lease.
    guard.pool = nullptr;
    co_return Lease(self, std::move(*opened));
}

// Suspends the caller until its queue entry is settled and returns the outcome: an error, a
// connection, or neither, which means a slot. The entry is already in the queue when this is
// called, so the outcome may have come first.
asio::awaitable<std::pair<boost::system::error_code, std::unique_ptr<Connection>>> Pool::waitTurn(
    const std::shared_ptr<Waiter>& waiter) {
    auto self = shared_from_this();
    auto token = asio::as_tuple(asio::use_awaitable);
    // A named initiation: GCC 12 destroys a lambda temporary inside co_await twice.
    auto initiation = [self, waiter](auto handler) {
        // The slot and the executor are read from the handler before it is moved into the
        // type-erased completion.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, self->ex_);
        WaitHandler erased =
            std::make_unique<detail::CompletionFor<decltype(handler), decltype(ex)>>(
                std::move(handler), ex);
        std::unique_lock lock(self->mu_);
        // The outcome came before the suspension, so it is delivered from here and no cancellation
        // handler is installed.
        if (waiter->granted) {
            Delivery d{std::move(erased), waiter->ec, std::move(waiter->conn)};
            lock.unlock();
            d.run();
            return;
        }
        if (slot.is_connected()) {
            // Installed while the mutex is held: a cancellation from another thread blocks in
            // cancelWaiter until the handler below is stored. The weak pointer keeps the slot from
            // prolonging the pool's life.
            slot.assign([weak = std::weak_ptr<Pool>(self), waiter](asio::cancellation_type t) {
                if (t == asio::cancellation_type::none) return;
                if (auto pool = weak.lock()) pool->cancelWaiter(waiter);
            });
        }
        waiter->handler = std::move(erased);
    };
    auto result = co_await asio::async_initiate<decltype(token), detail::WaitSignature>(
        std::move(initiation), token);
    co_return std::pair{std::get<0>(result), std::move(std::get<1>(result))};
}

void Pool::cancelWaiter(const std::shared_ptr<Waiter>& waiter) {
    std::optional<Delivery> d;
    {
        std::lock_guard lock(mu_);
        // Being in the queue decides the race between a grant and a cancellation: whichever takes
        // the entry out under the mutex settles it.
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it == waiters_.end()) return;  // already granted; the grant stands
        waiters_.erase(it);
        d = settleLocked(*waiter, asio::error::operation_aborted, nullptr);
    }
    if (d) d->run();
}

void Pool::release(std::unique_ptr<Connection> conn) {
    const auto now = Connection::Clock::now();
    const bool keep = conn->isReusable() && !isExpired(*conn, now);
    // Idle connections are trusted for a while without a probe; once one has seen its server
    // go away (a restart, a terminated backend), the others are probably gone too. Those that
    // still look alive may only not have heard yet: they are probed again when taken.
    if (conn->isLost()) {
        // Called before the lock is taken, because checkIdle locks the same mutex itself.
        checkIdle();
        std::lock_guard lock(mu_);
        for (auto& idle : idle_) idle.suspect = true;
    }
    std::optional<Delivery> d;
    {
        std::lock_guard lock(mu_);
        if (keep && !closed_) {
            if (waiters_.empty()) {
                // Added at the back, so the list runs from the longest idle to the most recently
                // used, the order acquire relies on when it searches from the end.
                idle_.push_back(Idle{std::move(conn), now});
                return;
            }
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            d = settleLocked(*w, {}, std::move(conn));
        }
    }
    if (d) {
        d->run();
        return;
    }
    conn.reset();
    releaseSlot();
}

Pool::Stats Pool::stats() {
    std::lock_guard lock(mu_);
    // The first number also includes slots whose connection is still being opened.
    return Stats{open_, static_cast<int>(idle_.size()), static_cast<int>(waiters_.size())};
}

// Gives up one slot of the count, which the caller must hold. With 20 of 20 open and someone
// queued, the count stays at 20 and the first in the queue gets the right to open; with nobody
// queued it drops to 19. After close it only drops.
void Pool::releaseSlot() {
    std::optional<Delivery> d;
    {
        std::lock_guard lock(mu_);
        if (closed_ || waiters_.empty()) {
            --open_;
        } else {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            d = settleLocked(*w, {}, nullptr);
        }
    }
    if (d) d->run();
}

bool Pool::isExpired(const Connection& c, Connection::Clock::time_point now) const {
    return now - c.createdAt() >= settings_.maxConnLifetime;
}

// Drops idle connections that are too old, idle too long or dead, then offers free slots to the
// queue. The doomed ones are collected outside the locked block, so they are destroyed only after
// the mutex is released.
void Pool::checkIdle() {
    std::vector<std::unique_ptr<Connection>> doomed;
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(mu_);
        const auto now = Connection::Clock::now();
        std::vector<Idle> kept;
        for (auto& idle : idle_) {
            // The probe comes last because it costs system calls, which the two clock comparisons
            // may spare.
            if (isExpired(*idle.conn, now) || now - idle.since >= settings_.maxConnIdleTime ||
                !idle.conn->isAlive()) {
                doomed.push_back(std::move(idle.conn));
                --open_;
            } else {
                kept.push_back(std::move(idle));
            }
        }
        idle_ = std::move(kept);
        while (!closed_ && !waiters_.empty() && open_ < settings_.maxConns) {
            // A null grant stands for a counted slot, so the count goes up before it is handed
            // out.
            ++open_;
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            if (auto d = settleLocked(*w, {}, nullptr)) deliveries.push_back(std::move(*d));
        }
    }
    for (auto& d : deliveries) {
        d.run();
    }
}

void Pool::startHealthChecks() {
    // weak_from_this works only once a shared_ptr owns the pool, so this cannot move into the
    // constructor.
    asio::co_spawn(health_->strand,
                   runHealthChecks(health_, weak_from_this(), settings_.healthCheckPeriod),
                   asio::detached);
}

asio::awaitable<void> Pool::runHealthChecks(std::shared_ptr<detail::HealthState> state,
                                            std::weak_ptr<Pool> weak,
                                            std::chrono::milliseconds period) {
    for (;;) {
        state->timer.expires_after(period);
        co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The wait's own error is ignored: a cancelled timer and an expired one both lead here,
        // and the flag tells whether to go on.
        if (state->stopped) co_return;
        // The strong reference lasts for one pass only, so the sleeping loop never keeps the pool
        // alive.
        auto pool = weak.lock();
        if (!pool) co_return;
        pool->checkIdle();
    }
}

// May be called repeatedly, and the destructor calls it too; only the first call acts. Lent
// connections are left alone: they are closed when they come back, since release keeps nothing
// once closed_ is set.
void Pool::close() {
    std::vector<Idle> doomed;
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        doomed = std::move(idle_);
        idle_.clear();
        // Only the idle ones leave the count here; each lent connection gives up its own slot on
        // release.
        open_ -= static_cast<int>(doomed.size());
        for (auto& w : waiters_) {
            if (auto d = settleLocked(*w, asio::error::shut_down, nullptr)) {
                deliveries.push_back(std::move(*d));
            }
        }
        waiters_.clear();
    }
    doomed.clear();
    for (auto& d : deliveries) {
        d.run();
    }
    // Run on the strand, so it cannot overlap a step of the health loop. The flag is set before
    // the cancel wakes the loop, and the captured state stays valid if the pool is gone by then.
    asio::post(health_->strand, [state = health_] {
        state->stopped = true;
        state->timer.cancel();
    });
}

asio::awaitable<base::Result<std::shared_ptr<Pool>>> Open(asio::any_io_executor ex, Config cfg) {
    const std::string url(base::trimAsciiSpace(cfg.url));
    if (url.empty()) co_return Error(Errc::kInvalid, "postgres URL is required");

    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError);
    if (options == nullptr) {
        // Copied into a string first, as the next line frees libpq's buffer.
        std::string message = parseError ? detail::oneLine(parseError) : "out of memory";
        PQfreemem(parseError);
        co_return base::wrap("parse postgres URL", Error(Errc::kInvalid, std::move(message)));
    }
    Pool::Settings settings{};
    std::chrono::milliseconds urlConnectTimeout{0};
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // Options the URL leaves unset are not passed on, so libpq fills them from the environment
        // or its defaults when connecting.
        if (o->val == nullptr || *o->val == '\0') continue;
        settings.connect.keywords.emplace_back(o->keyword);
        settings.connect.values.emplace_back(o->val);
        if (std::string_view(o->keyword) == "connect_timeout") {
            const std::string_view v = o->val;
            int seconds = 0;
            std::from_chars(v.data(), v.data() + v.size(), seconds);
            // libpq does not apply connect_timeout to connections driven by PQconnectPoll, so it
            // is picked out here and enforced by Wire::connect. "5" gives five seconds; zero or
            // text that is no number leaves it unset.
            if (seconds > 0) urlConnectTimeout = std::chrono::seconds(seconds);
        }
    }
    PQconninfoFree(options);

    settings.maxConns = cfg.maxConns > 0 ? cfg.maxConns : kDefaultMaxConns;
    const int minConns = cfg.minConns >= 0 ? cfg.minConns : 0;
    settings.maxConnLifetime = positiveOr(cfg.maxConnLifetime, kDefaultLifetime);
    settings.maxConnIdleTime = positiveOr(cfg.maxConnIdleTime, kDefaultIdleTime);
    settings.healthCheckPeriod = positiveOr(cfg.healthCheckPeriod, kDefaultHealthPeriod);
    // The configured timeout wins over the URL's. If neither is positive this is zero, and
    // connecting has no deadline.
    settings.connect.connectTimeout = positiveOr(cfg.connectTimeout, urlConnectTimeout);
    if (minConns > settings.maxConns) {
        co_return base::wrap("create postgres pool",
                             Error(Errc::kInvalid, "min connections exceed max connections"));
    }

    auto pool = std::make_shared<Pool>(Pool::Token{}, std::move(ex), std::move(settings));
    pool->startHealthChecks();
    // Makes one round trip through the usual acquire path, so an unreachable server or a refused
    // login fails here and not at the first query.
    auto ping = co_await pool->execScript("");
    if (!ping) {
        pool->close();
        co_return base::wrap("ping postgres", ping.error());
    }
    co_return pool;
}

void Pool::setCommitObserver(std::function<void()> observer) {
    // An empty function is stored as null, which switches the notification off.
    auto shared =
        observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
    std::lock_guard lock(observerMu_);
    observer_ = std::move(shared);
}

void Pool::committed() {
    std::shared_ptr<const std::function<void()>> observer;
    {
        std::lock_guard lock(observerMu_);
        // The observer is copied under the lock and called outside it, so it may itself call
        // setCommitObserver without deadlock. One that is replaced meanwhile stays alive until its
        // call returns, so it can still be running after the replacement.
        observer = observer_;
    }
    if (observer) (*observer)();
}

}  // namespace wgk::postgres
