#include "store/change_hub.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "base/metrics.hpp"
#include "postgres/connection.hpp"
#include "store/safe_point.hpp"

namespace wgk::store {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// LISTEN takes effect at once on an idle connection; the clock read after it bounds what a
// signal could have been missed for while the connection was not listening. LISTEN takes no
// parameter, so the channel is part of the text.
const std::string& listenStatement() {
    static const std::string statement =
        "LISTEN " + std::string(kNotificationChannel) +
        ";\nSELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint";
    return statement;
}
// $1 the channel, $2 the sending hub's token. The payload is the database's clock, which every
// commit before this statement is stamped at or before, and the token. A transaction of its own
// that does not wait for its flush, so the lock a notify takes at commit is held for a moment
// only; a signal lost in a crash is made up for by the fallback read.
constexpr std::string_view kSignal =
    "SELECT set_config('synchronous_commit', 'off', true), pg_notify($1, "
    "floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint || ' ' || $2)";

constexpr auto kReconnectFirst = std::chrono::milliseconds(100);
constexpr auto kReconnectMax = std::chrono::seconds(5);
// Re-reads while an open transaction keeps the safe point below a signalled event.
constexpr auto kReadRetryFirst = std::chrono::milliseconds(5);
constexpr auto kReadRetryMax = std::chrono::seconds(1);
// The resolution of the stamps.
constexpr auto kClockTick = std::chrono::milliseconds(1);
// Every read costs each waiter a wake-up and a socket write, whatever it carries. When reads
// find several commits, the hub waits this much per extra event before the next one, up to
// kMaxPace, so that a stream of commits goes out in few large writes while a lone commit is
// still read at once.
constexpr auto kPacePerEvent = std::chrono::milliseconds(2);
constexpr auto kMaxPace = std::chrono::milliseconds(100);
// Subscribers of one thread woken per handler: a request that arrives during a fan-out waits for
// a few stream writes, not for all of them.
constexpr std::size_t kWakeSlice = 8;

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

base::Error waitCancelled() {
    return base::Error(base::Errc::kCancelled, "wait for notifications cancelled");
}

// The pause before the next try of a read that failed again (or found nothing new).
std::chrono::steady_clock::duration backedOff(std::chrono::steady_clock::duration delay) {
    return std::min<std::chrono::steady_clock::duration>(delay * 2, kReadRetryMax);
}

std::string newToken() {
    std::random_device random;
    return std::to_string(random()) + std::to_string(random());
}

// A signal's target time: the payload's leading number. Ours carry the sender's token behind
// it, which comes back in `token`; anything else on the channel still means "read".
std::optional<std::int64_t> signalTarget(std::string_view payload, std::string_view& token) {
    std::int64_t at = 0;
    const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), at);
    if (ec != std::errc{}) return std::nullopt;
    token = payload.substr(static_cast<std::size_t>(end - payload.data()));
    if (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    return at;
}

const base::metrics::Gauge& waitersGauge() {
    static const auto g = base::metrics::registry().gauge(
        "wgk_notification_waiters", "Open notification streams and waiting long polls.");
    return g;
}

}  // namespace

namespace detail {

// The listeners waiting on one executor. The hub posts its stretches here and every member is
// touched on this executor's thread only, so neither the set nor a member needs a lock.
struct ListenerSet {
    ListenerSet(asio::any_io_executor executor, HubCursor hubCursor)
        : ex(std::move(executor)), seen(hubCursor) {}

    const asio::any_io_executor ex;
    std::vector<std::shared_ptr<ChangeSubscriber>> members;
    // The hub's cursor as of the last stretch handed out here.
    HubCursor seen;
};

}  // namespace detail

// A stretch as the hub hands it to each thread, shared by all of them.
struct ChangeHub::Handout {
    detail::Stretch stretch;
    SharedEvents events;
    SharedText text;
    std::size_t maxQueued = 0;
};

SharedEvents shareEvents(std::vector<NotificationEvent> events) {
    SharedEvents out;
    out.reserve(events.size());
    for (auto& e : events) {
        json::Writer w;
        writeJsonValue(w, e);
        out.push_back(std::make_shared<const SharedEvent>(SharedEvent{std::move(e), w.take()}));
    }
    return out;
}

std::int64_t cursorAfter(const PollPage& page, std::int64_t from) {
    if (page.events.size() >= static_cast<std::size_t>(kPollPageEvents)) {
        return std::max(from, page.events.back().createdAt);
    }
    return std::max(from, page.safePoint - 1);
}

ChangeSubscriber::ChangeSubscriber(asio::any_io_executor ex,
                                   std::int64_t cursor,
                                   std::string deviceId)
    : deviceId_(std::move(deviceId)), wake_(std::move(ex)), cursor_(cursor) {}

bool ChangeSubscriber::take(const SharedEvents& events,
                            const SharedText& text,
                            const detail::Stretch& stretch,
                            std::size_t maxQueued) {
    if (!stretch.reaches(cursor_) || overflowed_) return true;
    // Only a reader that left earlier events untaken is slow: one stretch larger than the
    // buffer (a big sync, a group the page cap cannot split) is taken whole, or the reader
    // would be dropped again on every resume.
    const bool pending = !queue_.empty();
    std::size_t taken = 0;
    for (const auto& e : events) {
        if (e->event.createdAt <= cursor_) continue;
        if (!deviceId_.empty() && e->event.deviceIdOrigin == deviceId_) continue;
        queue_.push_back(e);
        ++taken;
    }
    cursor_ = stretch.after(cursor_);
    if (taken != 0) {
        textsWhole_ = textsWhole_ && text && taken == events.size();
        if (textsWhole_) {
            texts_.push_back(text);
        } else {
            texts_.clear();
        }
    }
    if (pending && queue_.size() > maxQueued) {
        overflowed_ = true;
        SharedEvents().swap(queue_);
        texts_.clear();
    }
    return taken != 0 || overflowed_;
}

ChangeSubscription::ChangeSubscription(std::shared_ptr<ChangeHub> hub,
                                       std::shared_ptr<ChangeSubscriber> sub,
                                       bool isStream)
    : hub_(std::move(hub)), sub_(std::move(sub)), isStream_(isStream) {}

ChangeSubscription::~ChangeSubscription() {
    if (hub_ && sub_) hub_->unsubscribe(sub_, isStream_);
}

ChangeHub::ChangeHub(asio::any_io_executor ex,
                     std::shared_ptr<postgres::Pool> pool,
                     Options options)
    : ex_(std::move(ex)),
      pool_(std::move(pool)),
      options_(options),
      token_(newToken()),
      wake_(ex_),
      signalWake_(ex_) {}

void ChangeHub::start() {
    const auto stopped = [](const std::exception_ptr& e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "[notifications] listener stopped: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "[notifications] listener stopped\n");
        }
    };
    asio::co_spawn(ex_, run(), asio::bind_cancellation_slot(stopRun_.slot(), stopped));
    asio::co_spawn(ex_, signalOthers(), asio::bind_cancellation_slot(stopSignals_.slot(), stopped));
    pool_->setCommitObserver([weak = weak_from_this()] {
        if (auto hub = weak.lock()) hub->committed();
    });
}

void ChangeHub::committed() {
    // One hand-over to the hub's thread for all the commits until it runs; it reads after
    // every one of them.
    if (poked_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(ex_, [self = shared_from_this()] {
        self->poked_.store(false, std::memory_order_release);
        self->signalPending_ = true;
        // Expired rather than cancelled: a wait that is only about to start ends at once too.
        self->signalWake_.expires_at(std::chrono::steady_clock::time_point::min());
        self->readPending_ = true;
        self->wake_.expires_at(std::chrono::steady_clock::time_point::min());
    });
}

void ChangeHub::wakeReader() {
    asio::post(ex_, [self = shared_from_this()] {
        self->readPending_ = true;
        self->wake_.expires_at(std::chrono::steady_clock::time_point::min());
    });
}

void ChangeHub::stop() {
    std::vector<std::shared_ptr<detail::ListenerSet>> sets;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        sets = sets_;
    }
    for (auto& set : sets) {
        asio::post(set->ex, [set] {
            for (const auto& s : set->members) s->wake_.cancel();
        });
    }
    pool_->setCommitObserver({});
    asio::post(ex_, [self = shared_from_this()] {
        self->stopRun_.emit(asio::cancellation_type::terminal);
        self->stopSignals_.emit(asio::cancellation_type::terminal);
    });
}

ChangeSubscription ChangeHub::subscribe(asio::any_io_executor ex,
                                        std::int64_t cursor,
                                        std::string deviceId,
                                        bool isStream,
                                        Refusal* refusal) {
    auto sub = std::make_shared<ChangeSubscriber>(ex, cursor, std::move(deviceId));
    {
        std::lock_guard lock(mu_);
        Refusal why = Refusal::kNone;
        if (stopped_) {
            why = Refusal::kStopped;
        } else if (isStream && streams_ >= options_.maxStreams) {
            why = Refusal::kTooMany;
        }
        if (refusal != nullptr) *refusal = why;
        if (why != Refusal::kNone) return {};
        if (isStream) ++streams_;
        // Without subscribers the hub does not follow the log; the first one has it start again.
        if (listeners_ == 0) wakeReader();
        ++listeners_;
        waitersGauge().add(1);
        auto set =
            std::find_if(sets_.begin(), sets_.end(), [&](const auto& s) { return s->ex == ex; });
        // A new thread's set starts where the hub stands: what the hub read before is a gap
        // its listeners read for themselves, and every later stretch is handed to it.
        if (set == sets_.end()) {
            set = sets_.insert(sets_.end(), std::make_shared<detail::ListenerSet>(ex, cursor_));
        }
        sub->set_ = *set;
    }
    // On this thread, so the hub's stretches posted here from now on find it in its set.
    sub->set_->members.push_back(sub);
    return ChangeSubscription(shared_from_this(), std::move(sub), isStream);
}

std::size_t ChangeHub::openStreams() const {
    std::lock_guard lock(mu_);
    return streams_;
}

void ChangeHub::unsubscribe(const std::shared_ptr<ChangeSubscriber>& sub, bool isStream) {
    auto& members = sub->set_->members;
    if (auto it = std::find(members.begin(), members.end(), sub); it != members.end()) {
        *it = std::move(members.back());
        members.pop_back();
    }
    sub->set_.reset();
    std::lock_guard lock(mu_);
    --listeners_;
    waitersGauge().add(-1);
    if (isStream) --streams_;
}

detail::HubCursor ChangeHub::advance(SharedEvents events, std::int64_t to, bool read) {
    std::optional<detail::Stretch> stretch;
    std::vector<std::shared_ptr<detail::ListenerSet>> sets;
    detail::HubCursor reached;
    {
        // Moving the cursor and taking the sets together: a thread whose set is made later
        // starts from the new cursor.
        std::lock_guard lock(mu_);
        stretch = cursor_.moveTo(to, read);
        reached = cursor_;
        if (!stretch) return reached;
        sets = sets_;
    }
    auto handout = std::make_shared<Handout>();
    handout->stretch = *stretch;
    handout->maxQueued = options_.maxQueued;
    if (read && !events.empty() && options_.render) {
        handout->text = std::make_shared<const std::string>(options_.render(events));
    }
    handout->events = std::move(events);
    for (auto& set : sets) {
        asio::post(set->ex, [set, handout = std::shared_ptr<const Handout>(handout)] {
            handOut(*set, *handout);
        });
    }
    return reached;
}

void ChangeHub::handOut(detail::ListenerSet& set, const Handout& handout) {
    set.seen.follow(handout.stretch);
    Subscribers woken;
    for (const auto& s : set.members) {
        if (s->take(handout.events, handout.text, handout.stretch, handout.maxQueued)) {
            woken.push_back(s);
        }
    }
    if (!woken.empty()) {
        wakeInSlices(set.ex, std::make_shared<const Subscribers>(std::move(woken)), 0);
    }
}

void ChangeHub::wakeInSlices(const asio::any_io_executor& ex,
                             std::shared_ptr<const Subscribers> subs,
                             std::size_t from) {
    // The waiter checks its queue and starts its wait without leaving its thread, so a cancel
    // made there either finds the wait under way or is not needed.
    const std::size_t end = std::min(from + kWakeSlice, subs->size());
    for (std::size_t i = from; i < end; ++i) (*subs)[i]->wake_.cancel();
    if (end < subs->size()) {
        asio::post(ex, [ex, subs = std::move(subs), end]() mutable {
            wakeInSlices(ex, std::move(subs), end);
        });
    }
}

asio::awaitable<base::Result<ChangeDelivery>> ChangeHub::next(
    ChangeSubscription& subscription, std::chrono::steady_clock::time_point deadline) {
    ChangeSubscriber& sub = subscription.subscriber();
    std::chrono::steady_clock::duration retryDelay = kReadRetryFirst;
    for (;;) {
        const std::int64_t cursor = sub.cursor_;
        if (sub.overflowed_) {
            co_return ChangeDelivery{{}, cursor, ChangeDelivery::End::kOverflow, {}};
        }
        if (!sub.queue_.empty()) {
            ChangeDelivery d;
            d.events.swap(sub.queue_);
            if (sub.textsWhole_) d.texts.swap(sub.texts_);
            sub.texts_.clear();
            sub.textsWhole_ = true;
            d.cursor = cursor;
            co_return d;
        }
        if (stopped_) co_return ChangeDelivery{{}, cursor, ChangeDelivery::End::kStopped, {}};
        if (sub.set_->seen.isAhead(cursor)) {
            // A gap the hub will not hand out: read it a page at a time, as fast as the waiter
            // takes it.
            postgres::Executor ex(*pool_);
            auto page = co_await pollNotifications(ex, cursor, sub.deviceId_);
            if (!page) {
                // A database restart fails the read on a connection it cut; the pool's next one
                // is usually good, so the wait goes on rather than ending every stream at once.
                if (page.error().isCancelled() ||
                    std::chrono::steady_clock::now() + retryDelay >= deadline) {
                    co_return page.error();
                }
                co_await sleepFor(retryDelay);
                if (base::isCancelled(co_await asio::this_coro::cancellation_state)) {
                    co_return waitCancelled();
                }
                retryDelay = backedOff(retryDelay);
                continue;
            }
            retryDelay = kReadRetryFirst;
            const detail::Stretch read{cursor, cursorAfter(*page, cursor), true};
            sub.take(shareEvents(std::move(page->events)), nullptr, read, options_.maxQueued);
            continue;
        }
        // Every stretch the hub reads from here on reaches this thread, and this subscriber.
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return ChangeDelivery{{}, cursor, ChangeDelivery::End::kTimeout, {}};
        }
        sub.wake_.expires_at(deadline);
        co_await sub.wake_.async_wait(kTuple);
        if (base::isCancelled(co_await asio::this_coro::cancellation_state))
            co_return waitCancelled();
    }
}

asio::awaitable<bool> ChangeHub::catchUp(std::int64_t target, bool untilNow) {
    auto delay = std::chrono::steady_clock::duration(kReadRetryFirst);
    bool failing = false;
    for (;;) {
        if (stopped_) co_return false;
        detail::HubCursor from;
        {
            // Nobody to hand events to: whoever subscribes next starts from a cursor of its
            // own, and has the hub start again from there.
            std::lock_guard lock(mu_);
            if (listeners_ == 0) {
                cursor_.forget();
                break;
            }
            from = cursor_;
        }
        if (from.hasReached(target) && !untilNow) break;
        detail::HubCursor reached = from;
        postgres::Executor ex(*pool_);
        bool progressed = false;
        bool full = false;
        std::int64_t clock = 0;
        // No older transaction holds the read back: only the millisecond it was taken in is
        // still to come, and a read in the next one covers it.
        bool heldByClock = false;
        if (!from.isKnown()) {
            // Nothing read yet: move past what is there; each subscriber reads its own gap.
            // Fresh, and kept out of the shared one: this runs right after commits, and a poll
            // reusing a point taken just before one would not see it for a while.
            auto safe = co_await safePoint(ex);
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return false;
            if (safe) {
                clock = safe->clock;
                heldByClock = safe->point >= safe->clock;
                reached = advance({}, safe->point - 1, false);
                progressed = true;
            } else if (!failing) {
                std::fprintf(
                    stderr, "[notifications] read failed: %s\n", safe.error().message().c_str());
            }
            failing = !safe;
        } else {
            lastRead_ = std::chrono::steady_clock::now();
            // A fresh safe point: the read is shared by every waiter of the process, and an
            // older one would hold the new events back until it expired.
            auto page =
                co_await pollNotifications(ex, *from.at(), "", std::chrono::milliseconds(0));
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return false;
            if (page) {
                clock = page->clock;
                heldByClock = page->safePoint >= page->clock;
                full = page->events.size() >= static_cast<std::size_t>(kPollPageEvents);
                pace_ = std::min<std::chrono::steady_clock::duration>(
                    kPacePerEvent * static_cast<std::int64_t>(
                                        std::max<std::size_t>(page->events.size(), 1) - 1),
                    kMaxPace);
                const std::int64_t to = cursorAfter(*page, *from.at());
                reached = advance(shareEvents(std::move(page->events)), to, true);
                progressed = true;
            } else if (!failing) {
                std::fprintf(
                    stderr, "[notifications] read failed: %s\n", page.error().message().c_str());
            }
            failing = !page;
        }
        if (untilNow && progressed) {
            // Every commit before the read is stamped at or before the clock it read.
            target = std::max(target, clock);
            untilNow = false;
        }
        if (reached.hasReached(target) && !untilNow) break;
        if (full) continue;
        co_await sleepFor(heldByClock ? kClockTick : delay);
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return false;
        delay = progressed && reached.movedPast(from)
                    ? std::chrono::steady_clock::duration(kReadRetryFirst)
                    : backedOff(delay);
    }
    lastCheck_ = std::chrono::steady_clock::now();
    co_return true;
}

asio::awaitable<void> ChangeHub::run() {
    using namespace asio::experimental::awaitable_operators;
    co_await asio::this_coro::throw_if_cancelled(false);
    auto backoff = std::chrono::steady_clock::duration(kReconnectFirst);
    bool lost = false;
    while (!stopped_) {
        auto conn = co_await postgres::Connection::open(ex_, pool_->connectSettings());
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        std::int64_t target = 0;
        base::Result<postgres::Rows> listening = base::Error(base::Errc::kConnection, "");
        if (conn) {
            listening = co_await (*conn)->execSimple(listenStatement());
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            if (listening) {
                auto now = listening->int64(0, 0);
                if (now) target = *now;
            }
        }
        if (!conn || !listening) {
            if (!lost) {
                std::fprintf(stderr,
                             "[notifications] listen failed: %s\n",
                             (conn ? listening.error() : conn.error()).message().c_str());
                lost = true;
            }
            co_await sleepFor(backoff);
            backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kReconnectMax);
            continue;
        }
        if (lost) std::fprintf(stderr, "[notifications] listening again\n");
        lost = false;
        backoff = kReconnectFirst;
        // Whatever committed while nobody listened is found by reading up to the moment LISTEN
        // took effect; later commits of other processes signal, and this process's own wake
        // the hub directly.
        bool untilNow = false;
        for (;;) {
            if (const auto due = lastRead_ + pace_; std::chrono::steady_clock::now() < due) {
                co_await sleepFor(due - std::chrono::steady_clock::now());
                if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            }
            untilNow = untilNow || readPending_;
            readPending_ = false;
            if (!co_await catchUp(target, untilNow)) co_return;
            untilNow = false;
            if (readPending_) continue;
            wake_.expires_at(lastCheck_ + kFallbackPeriod);
            auto woke = co_await ((*conn)->waitNotifications() || wake_.async_wait(kTuple));
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            if (woke.index() == 1) {
                // A commit of this process, or the fallback period passed.
                untilNow = true;
                continue;
            }
            auto& signals = std::get<0>(woke);
            if (!signals) {
                std::fprintf(stderr,
                             "[notifications] listen failed: %s\n",
                             signals.error().message().c_str());
                lost = true;
                break;
            }
            for (const auto& payload : *signals) {
                std::string_view token;
                const auto at = signalTarget(payload, token);
                if (!at) {
                    untilNow = true;
                } else if (token != token_) {
                    target = std::max(target, *at);
                }
            }
        }
    }
}

asio::awaitable<void> ChangeHub::signalOthers() {
    co_await asio::this_coro::throw_if_cancelled(false);
    bool failing = false;
    postgres::Params params;
    params.add(kNotificationChannel);
    params.add(token_);
    while (!stopped_) {
        if (!signalPending_) {
            signalWake_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await signalWake_.async_wait(kTuple);
            if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            continue;
        }
        signalPending_ = false;
        auto sent = co_await pool_->exec(kSignal, params);
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (!sent && !failing) {
            // The others still find the commits by their fallback read.
            std::fprintf(
                stderr, "[notifications] signal failed: %s\n", sent.error().message().c_str());
        }
        failing = !sent;
        co_await sleepFor(kSignalInterval);
        if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
}

}  // namespace wgk::store
