#include <cstdio>
#include <deque>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "postgres/detail/errors.hpp"
#include "postgres/pool.hpp"
#include "postgres/sqlstate.hpp"

namespace wgk::postgres {
namespace detail {

// One round trip per context at a time: the reads that gather meanwhile make the next trip
// larger, and a larger trip costs the database fewer wake-ups (two trips per context measured
// 20% fewer reads a second). A trip carries up to this many statements.
constexpr std::size_t kStatementsPerTrip = 64;

struct SharedCall {
    SharedCall(Statement s, const asio::any_io_executor& ex) : stmt(std::move(s)), wake(ex) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    Statement stmt;
    base::Result<Rows> result = Rows();
    bool sent = false;       // in the trip that is out
    bool done = false;       // result is set; the caller may take it
    bool abandoned = false;  // the caller left (cancelled); nobody takes the result
    asio::steady_timer wake;
};

// Touched only by the thread of its execution context.
struct SharedLane {
    std::deque<std::shared_ptr<SharedCall>> queue;
    bool driving = false;
    // The callers of the trip that is out still waiting; when the last one leaves, the trip
    // is cancelled, and with it the statements at the database.
    std::size_t waiting = 0;
    asio::cancellation_signal cancelTrip;
};

}  // namespace detail

std::shared_ptr<detail::SharedLane> Pool::laneOf(const asio::execution_context* context) {
    std::lock_guard lock(lanesMu_);
    for (const auto& [c, lane] : lanes_) {
        if (c == context) return lane;
    }
    return lanes_.emplace_back(context, std::make_shared<detail::SharedLane>()).second;
}

asio::awaitable<base::Result<Rows>> Pool::execShared(std::string_view sql, Params p) {
    const auto ex = co_await asio::this_coro::executor;
    auto lane = laneOf(&asio::query(ex, asio::execution::context));
    auto call = std::make_shared<detail::SharedCall>(Statement{sql, std::move(p)}, ex);
    lane->queue.push_back(call);
    if (!lane->driving) {
        lane->driving = true;
        asio::co_spawn(ex, driveLane(shared_from_this(), lane), [](const std::exception_ptr& e) {
            if (e) std::fprintf(stderr, "[postgres] shared round trips failed\n");
        });
    }
    co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (call->done) co_return std::move(call->result);
    call->abandoned = true;
    if (call->sent && --lane->waiting == 0) {
        lane->cancelTrip.emit(asio::cancellation_type::terminal);
    }
    co_return detail::cancelledError();
}

asio::awaitable<void> Pool::driveLane(std::shared_ptr<Pool> pool,
                                      std::shared_ptr<detail::SharedLane> lane) {
    const auto ex = co_await asio::this_coro::executor;
    // The first trip leaves after the handlers already due on this thread (the requests of the
    // same wake-up), so that they can join it.
    co_await asio::post(ex, asio::use_awaitable);
    std::vector<std::shared_ptr<detail::SharedCall>> calls;
    std::vector<Statement> stmts;
    try {
        while (!lane->queue.empty()) {
            calls.clear();
            stmts.clear();
            while (!lane->queue.empty() && calls.size() < detail::kStatementsPerTrip) {
                auto call = std::move(lane->queue.front());
                lane->queue.pop_front();
                if (call->abandoned) continue;
                call->sent = true;
                stmts.push_back(std::move(call->stmt));
                calls.push_back(std::move(call));
            }
            if (calls.empty()) break;
            lane->waiting = calls.size();
            // One sync for the whole trip: a sync per statement would flush each one alone.
            auto results = co_await asio::co_spawn(
                ex,
                pool->pipeline(stmts, PipelineSync::kOnce),
                asio::bind_cancellation_slot(lane->cancelTrip.slot(), asio::use_awaitable));
            for (std::size_t i = calls.size(); i-- > 0;) {
                detail::SharedCall& call = *calls[i];
                call.sent = false;
                if (call.abandoned) continue;
                if (!results[i] &&
                    results[i].error().sqlstate() == sqlstate::kInFailedSqlTransaction) {
                    call.stmt = std::move(stmts[i]);
                    lane->queue.push_front(std::move(calls[i]));
                    continue;
                }
                call.result = std::move(results[i]);
                call.done = true;
                call.wake.cancel();
            }
        }
    } catch (...) {
        // The callers of the trip that failed, and those still queued, get an error.
        std::erase(calls, nullptr);
        for (auto& call : lane->queue) calls.push_back(std::move(call));
        lane->queue.clear();
        for (auto& call : calls) {
            if (call->done) continue;
            call->result = base::makeError("shared round trip failed");
            call->done = true;
            call->wake.cancel();
        }
        lane->driving = false;
        throw;
    }
    lane->driving = false;
}

}  // namespace wgk::postgres
