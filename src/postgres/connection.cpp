/*
 * Wraps a detail::Session, which does the actual work, in the Connection that callers hold. open()
 * connects a Wire, moves it into a new Session and gives that to the Connection, which owns it
 * from then on. Later calls are passed straight to the session, so the connection's state, such as
 * whether it is lost or reusable, is answered from there.
 */
#include "postgres/connection.hpp"

#include <utility>

#include "postgres/detail/session.hpp"
#include "postgres/detail/wire.hpp"

namespace wgk::postgres {

// This coroutine holds settings by reference, so the caller must keep them alive until the connect
// has finished.
asio::awaitable<base::Result<std::unique_ptr<Connection>>> Connection::open(
    asio::any_io_executor ex, const ConnectSettings& settings) {
    auto wire = co_await detail::Wire::connect(std::move(ex), settings);
    if (!wire) co_return wire.error();
    co_return std::unique_ptr<Connection>(
        new Connection(std::make_unique<detail::Session>(std::move(*wire))));
}

// The session arrives already connected, so createdAt_ does not count the time spent connecting.
Connection::Connection(std::unique_ptr<detail::Session> session)
    : session_(std::move(session)), createdAt_(Clock::now()) {}

// Defaulted here, where Session is a complete type, as unique_ptr needs that to delete it.
Connection::~Connection() = default;

// Even with no parameters run() gets a non-null pointer here, which keeps this call distinct from
// execSimple().
asio::awaitable<base::Result<Rows>> Connection::exec(std::string_view sql, const Params& params) {
    return session_->run(sql, &params);
}

asio::awaitable<std::vector<base::Result<Rows>>> Connection::pipeline(
    std::span<const Statement> stmts, PipelineSync sync, const ResultSink& sink) {
    return session_->pipeline(stmts, sync, sink);
}

// The null pointer means no parameter list at all, as opposed to an empty one.
asio::awaitable<base::Result<Rows>> Connection::execSimple(std::string_view sql) {
    return session_->run(sql, nullptr);
}

asio::awaitable<base::Result<Rows>> Connection::copyIn(std::string_view sql,
                                                       const CopyChunks& next) {
    return session_->copyIn(sql, next);
}

asio::awaitable<base::Result<std::vector<std::string>>> Connection::waitNotifications() {
    return session_->waitNotifications();
}

bool Connection::isReusable() const {
    return session_->isReusable();
}

bool Connection::isAlive() {
    return session_->isAlive();
}

bool Connection::isLost() const {
    return session_->isLost();
}

void Connection::markBroken() {
    session_->markBroken();
}

asio::execution_context& Connection::context() {
    return session_->context();
}

bool Connection::moveTo(const asio::any_io_executor& ex) {
    return session_->moveTo(ex);
}

}  // namespace wgk::postgres
