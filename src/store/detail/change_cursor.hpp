#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

// The change hub's cursor rules, all of them. A cursor is a createdAt of the log.
//
// - A listener's cursor: every event at or before it has been queued for the listener or
//   handed to it. A listener is told only of events past its cursor, its own device's left out.
// - The hub's cursor: every event at or before it has been handed to every listener registered
//   when it moved. The hub reads the log as stretches (from, to] starting at its cursor and
//   moves its cursor to each stretch's end before it hands the stretch out.
// - A stretch reaches a listener whose cursor is at or past its start: the listener takes the
//   events past its cursor and moves to the stretch's end. It is woken only when that brought
//   it something. A read that brings a listener nothing (the fallback read, the second read
//   that covers a commit's millisecond) is frequent: it moves the cursor, since the listener
//   now knows the log holds nothing for it up to there, but waking every listener for it would
//   cost each a wake-up and a socket write.
// - A stretch starting past a listener's cursor leaves it a gap the hub will not read again: the
//   listener is woken and reads the gap for itself, a page at a time.
// - Each thread keeps a copy of the hub's cursor as of the last stretch it applied. A listener
//   below that copy (it resumed from an old point, or joined after the stretch went by) has a
//   gap and reads it for itself; one at or above it waits, since every later stretch reaches
//   its thread in order.
// - Unknown: the hub follows nothing. Without listeners it forgets its cursor; when the next
//   one subscribes it moves straight past what is in the log (a stretch it skipped, read by
//   nobody), and every listener, woken by it, reads its own gap up to there.

namespace wgk::store::detail {

/// A stretch (from, to] of the log the hub moved past.
struct Stretch {
    /// Empty when the hub followed nothing before it.
    std::optional<std::int64_t> from;
    std::int64_t to = 0;
    /// False when the hub skipped the stretch without reading its events.
    bool read = false;

    /// Whether a listener at `cursor` takes its events from this stretch; otherwise the
    /// listener has a gap and is woken to read it.
    bool reaches(std::int64_t cursor) const { return read && from && cursor >= *from; }
    /// Where a listener at `cursor` that this stretch reached stands after it.
    std::int64_t after(std::int64_t cursor) const { return std::max(cursor, to); }
};

/// The hub's cursor, or a thread's copy of it; unknown while the hub follows nothing.
class HubCursor {
public:
    bool isKnown() const { return at_.has_value(); }
    const std::optional<std::int64_t>& at() const { return at_; }
    /// Whether every event at or before `target` has been handed out.
    bool hasReached(std::int64_t target) const { return at_ && *at_ >= target; }
    /// Whether a listener at `cursor` lags behind it, with a gap to read for itself.
    bool isAhead(std::int64_t cursor) const { return at_ && cursor < *at_; }
    /// Whether it stands past `earlier`, another reading of the same cursor.
    bool movedPast(const HubCursor& earlier) const {
        return at_ && (!earlier.at_ || *at_ > *earlier.at_);
    }

    /// Moves to `to` and gives the stretch it moved past; nothing when `to` is no further than
    /// the cursor (a read that found an older safe point).
    std::optional<Stretch> moveTo(std::int64_t to, bool read) {
        if (at_ && to <= *at_) return std::nullopt;
        Stretch passed{at_, to, read};
        at_ = to;
        return passed;
    }
    /// A thread's copy follows the stretches the hub hands it.
    void follow(const Stretch& s) { at_ = s.to; }
    void forget() { at_.reset(); }

private:
    std::optional<std::int64_t> at_;
};

}  // namespace wgk::store::detail
