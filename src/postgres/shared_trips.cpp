#include <cstdio>
#include <deque>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "postgres/pool.hpp"

namespace wgk::postgres {
namespace detail {

// Round trips one context may have out at once, and statements one may carry. Two keep the
// database busy while the next batch gathers; more would only make the batches smaller.
constexpr int kTripsPerLane = 2;
constexpr std::size_t kStatementsPerTrip = 64;
// What a statement skipped after a failed one in its pipeline carries.
constexpr std::string_view kSkipped = "25P02";

struct SharedCall {
    SharedCall(Statement s, const asio::any_io_executor& ex) : stmt(std::move(s)), wake(ex) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    Statement stmt;
    base::Result<Rows> result = cancelledError();
    bool done = false;       // result is set; the caller may take it
    bool abandoned = false;  // the caller left (cancelled); nobody takes the result
    asio::steady_timer wake;
};

// Touched only by the thread of its execution context.
struct SharedLane {
    std::deque<std::shared_ptr<SharedCall>> queue;
    int trips = 0;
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
    if (lane->trips < detail::kTripsPerLane) {
        ++lane->trips;
        asio::co_spawn(ex, driveLane(shared_from_this(), lane), [](const std::exception_ptr& e) {
            if (e) std::fprintf(stderr, "[postgres] shared round trips failed\n");
        });
    }
    // co_spawn may run the trip at once, to its end when nothing in it has to wait.
    if (!call->done) co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!call->done) {
        call->abandoned = true;
        co_return detail::cancelledError();
    }
    co_return std::move(call->result);
}

asio::awaitable<void> Pool::driveLane(std::shared_ptr<Pool> pool,
                                      std::shared_ptr<detail::SharedLane> lane) {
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
                stmts.push_back(std::move(call->stmt));
                calls.push_back(std::move(call));
            }
            if (calls.empty()) break;
            // One sync for the whole trip: a sync per statement would flush each one alone.
            auto results = co_await pool->pipeline(stmts, PipelineSync::kOnce);
            for (std::size_t i = calls.size(); i-- > 0;) {
                if (!results[i] && results[i].error().sqlstate() == detail::kSkipped) {
                    calls[i]->stmt = std::move(stmts[i]);
                    lane->queue.push_front(std::move(calls[i]));
                    continue;
                }
                calls[i]->result = std::move(results[i]);
                calls[i]->done = true;
                calls[i]->wake.cancel();
            }
        }
    } catch (...) {
        // The callers of the batch that failed, and those still queued, get an error.
        std::erase(calls, nullptr);
        for (auto& call : lane->queue) calls.push_back(std::move(call));
        lane->queue.clear();
        for (auto& call : calls) {
            if (call->done) continue;
            call->result = base::makeError("shared round trip failed");
            call->done = true;
            call->wake.cancel();
        }
        --lane->trips;
        throw;
    }
    --lane->trips;
}

}  // namespace wgk::postgres
