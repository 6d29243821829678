#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "postgres/pool.hpp"
#include "store/detail/change_cursor.hpp"
#include "store/notifications.hpp"

// Realtime delivery of the notification log. One hub per process reads each new stretch of the
// log once and hands it to every waiting stream and long poll of the process. It reads when this
// process has committed notifications (the pool's commit observer), when another process signals
// on the channel, and at least every kFallbackPeriod, which finds writers that never signal.
// Writers never signal inside their own transactions: a notify there serialises every commit of
// the database. The hub signals the other processes for them, once per kSignalInterval, from a
// transaction of its own that does not wait for its flush to disk.

namespace wgk::store {

/// How long a hub lets pass without reading the log: a writer that never signals (psql, a
/// migration, an older server) reaches the streams within this period.
inline constexpr std::chrono::milliseconds kFallbackPeriod{250};
/// Commits of one process within this interval share one signal to the other processes.
inline constexpr std::chrono::milliseconds kSignalInterval{10};

class ChangeHub;

/// A notification with its JSON form, rendered once and shared by every subscriber it goes to.
struct SharedEvent {
    NotificationEvent event;
    std::string json;
};
using SharedEvents = std::vector<std::shared_ptr<const SharedEvent>>;
/// A stretch of the log as a stream sends it, rendered once for every subscriber that takes
/// the whole stretch.
using SharedText = std::shared_ptr<const std::string>;

SharedEvents shareEvents(std::vector<NotificationEvent> events);

namespace detail {
struct ListenerSet;
}

/// One waiting stream or long poll. Created by ChangeHub::subscribe on the waiter's executor;
/// everything in it is touched on that executor's thread only, the hub's stretches included.
class ChangeSubscriber {
public:
    ChangeSubscriber(asio::any_io_executor ex, std::int64_t cursor, std::string deviceId);

private:
    friend class ChangeHub;

    // Takes the events past the cursor of a stretch that reaches it, and `text`, their
    // rendering, when it takes all of them. False when the waiter has nothing new to look at.
    bool take(const SharedEvents& events,
              const SharedText& text,
              const detail::Stretch& stretch,
              std::size_t maxQueued);

    const std::string deviceId_;
    asio::steady_timer wake_;
    // The listeners of its thread; reset when it unsubscribes.
    std::shared_ptr<detail::ListenerSet> set_;
    std::int64_t cursor_;  // every event at or before it is queued or was handed out
    SharedEvents queue_;
    // The renderings of queue_, in order, while textsWhole_: every stretch queued was whole.
    std::vector<SharedText> texts_;
    bool textsWhole_ = true;
    bool overflowed_ = false;
};

/// What ChangeHub::next hands a waiter.
struct ChangeDelivery {
    enum class End { kNone, kTimeout, kStopped, kOverflow };
    /// Oldest first, whole groups of one createdAt, the subscriber's device left out.
    SharedEvents events;
    /// Every event at or before it has been handed out.
    std::int64_t cursor = 0;
    End end = End::kNone;
    /// When not empty, `events` as Options::render made them, in order.
    std::vector<SharedText> texts;
};

/// Unsubscribes when it goes out of scope.
class ChangeSubscription {
public:
    ChangeSubscription() = default;
    ChangeSubscription(std::shared_ptr<ChangeHub> hub,
                       std::shared_ptr<ChangeSubscriber> sub,
                       bool isStream);
    ChangeSubscription(ChangeSubscription&& other) noexcept = default;
    ChangeSubscription& operator=(ChangeSubscription&&) = delete;
    ChangeSubscription(const ChangeSubscription&) = delete;
    ~ChangeSubscription();

    explicit operator bool() const { return sub_ != nullptr; }
    ChangeSubscriber& subscriber() { return *sub_; }

private:
    std::shared_ptr<ChangeHub> hub_;
    std::shared_ptr<ChangeSubscriber> sub_;
    bool isStream_ = false;
};

/// The per-process fan-out of new notifications. Thread-safe; run() and stop() belong to the
/// executor the hub was made with.
class ChangeHub : public std::enable_shared_from_this<ChangeHub> {
public:
    struct Options {
        /// Streams open at once; subscribe refuses more.
        std::size_t maxStreams = 10000;
        /// Events queued for one subscriber that has not taken them; when a new stretch of the
        /// log finds earlier events still queued and takes it past this, the subscriber is
        /// dropped (a slow reader) and resumes from its own cursor.
        std::size_t maxQueued = 4096;
        /// Renders a stretch of the log once for all the subscribers that take it whole.
        std::function<std::string(const SharedEvents&)> render;
    };

    ChangeHub(asio::any_io_executor ex, std::shared_ptr<postgres::Pool> pool, Options options);

    /// Listens and fans out until stop(); reconnects with backoff after losing the database.
    /// Becomes the pool's commit observer.
    void start();
    /// Ends every subscription's wait (kStopped) and the listener; later subscribes fail.
    void stop();

    /// This process committed notifications: the hub reads them for its own waiters and signals
    /// the other processes. Thread-safe and cheap; called after every such commit.
    void committed();

    enum class Refusal { kNone, kStopped, kTooMany };
    /// A subscription that waits on `ex` for events after `cursor` (createdAt), leaving out
    /// those of `deviceId` when it is not empty. Empty with `refusal` set when the hub is
    /// stopped or, for a stream, when maxStreams are open. Called on `ex`'s thread (or while
    /// nothing runs it), where the subscription is waited on and ends too.
    ChangeSubscription subscribe(asio::any_io_executor ex,
                                 std::int64_t cursor,
                                 std::string deviceId,
                                 bool isStream,
                                 Refusal* refusal = nullptr);

    /// Waits until there are events past the subscription's cursor, `deadline` passes
    /// (kTimeout, no events), the hub stops or the subscriber overflowed. Reads the log
    /// itself, a page at a time, while it lags behind the hub. A failed read is tried again
    /// until the deadline, then its error comes back as it is; cancelling the calling
    /// coroutine ends the wait with kCancelled.
    asio::awaitable<base::Result<ChangeDelivery>> next(
        ChangeSubscription& subscription, std::chrono::steady_clock::time_point deadline);

    std::size_t openStreams() const;

private:
    friend class ChangeSubscription;
    using Subscribers = std::vector<std::shared_ptr<ChangeSubscriber>>;
    struct Handout;

    asio::awaitable<void> run();
    // Reads until the hub's cursor reaches `target`, or with `untilNow` the database's clock
    // at the first read, backing off while an older transaction holds the safe point below
    // it. False when stopped.
    asio::awaitable<bool> catchUp(std::int64_t target, bool untilNow);
    // Sends the other processes' hubs one signal per kSignalInterval while commits come.
    asio::awaitable<void> signalOthers();
    // Makes run() read soon, from its own executor.
    void wakeReader();
    // Moves the cursor to `to` and hands the stretch to every thread's listeners. With
    // `read`, `events` are all of the stretch; without, it was skipped. The cursor it leaves.
    detail::HubCursor advance(SharedEvents events, std::int64_t to, bool read);
    // On the set's thread: applies a stretch to each of its listeners.
    static void handOut(detail::ListenerSet& set, const Handout& handout);
    // On ex's thread: wakes subs[from..] a slice at a time, one handler each.
    static void wakeInSlices(const asio::any_io_executor& ex,
                             std::shared_ptr<const Subscribers> subs,
                             std::size_t from);
    void unsubscribe(const std::shared_ptr<ChangeSubscriber>& sub, bool isStream);

    // Set at construction.
    asio::any_io_executor ex_;
    std::shared_ptr<postgres::Pool> pool_;
    Options options_;
    // Told apart from the signals of other processes by this text.
    const std::string token_;

    // Shared across threads. stopped_ is set once by stop() and read by the hub's loops and
    // every waiter; poked_ is a commit seen and not yet passed to the hub's executor.
    std::atomic<bool> stopped_{false};
    std::atomic<bool> poked_{false};
    // Guards the members below it; held briefly, never across a co_await. A thread's listeners
    // are in its set, which is not under it.
    mutable std::mutex mu_;
    // One per executor that ever had a listener; each touched on its own thread only.
    std::vector<std::shared_ptr<detail::ListenerSet>> sets_;
    // Moved on the hub's executor; a new thread's set starts from it.
    detail::HubCursor cursor_;
    // Open subscriptions; without any the hub follows nothing.
    std::size_t listeners_ = 0;
    std::size_t streams_ = 0;

    // Used on the hub's executor only.
    asio::cancellation_signal stopRun_;
    asio::cancellation_signal stopSignals_;
    // When the hub last read the log for its subscribers, and how long it lets pass before the
    // next read.
    std::chrono::steady_clock::time_point lastRead_;
    std::chrono::steady_clock::duration pace_{};
    // When the hub last caught up, for the fallback period.
    std::chrono::steady_clock::time_point lastCheck_;
    // Expired to end run()'s and signalOthers()'s waits early.
    asio::steady_timer wake_;
    asio::steady_timer signalWake_;
    bool readPending_ = false;
    bool signalPending_ = false;
};

/// Where a page read from `from` leaves a reader: the createdAt of its last event when the
/// page may have been cut at kPollPageEvents, else just below its safe point.
std::int64_t cursorAfter(const PollPage& page, std::int64_t from);

}  // namespace wgk::store
