#include "postgres/detail/session.hpp"

#include <algorithm>
#include <utility>

#include "postgres/detail/errors.hpp"
#include "postgres/sqlstate.hpp"

namespace wgk::postgres::detail {
namespace {

using base::Errc;
using base::Error;

// libpq's own limit on parameters; past it the unnamed path reports the error.
constexpr std::size_t kMaxPreparedParams = 65535;

// libpq reads text parameters up to their first NUL, which would silently turn "a\0b" into
// "a"; PostgreSQL text cannot hold NUL, so refuse as the server itself would.
std::optional<Error> nulParameter(const Params& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params.value(i).find('\0') != std::string_view::npos) {
            return Error(Errc::kDatabase,
                         "parameter $" + std::to_string(i + 1) +
                             ": invalid byte sequence for encoding \"UTF8\": 0x00",
                         std::string(sqlstate::kCharacterNotInRepertoire));
        }
    }
    return std::nullopt;
}

// The error of a failed statement's result; kConnection (and `lost` set) when libpq produced
// it itself because the connection went away.
Error resultError(const PGresult* res, bool& lost) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (primary == nullptr) {
        lost = true;
        return Error(Errc::kConnection, oneLine(PQresultErrorMessage(res)));
    }
    std::string message = severity ? std::string(severity) + ": " : "";
    message += primary;
    if (state != nullptr) message += std::string(" (SQLSTATE ") + state + ")";
    return Error(Errc::kDatabase, message, state ? state : "");
}

// One statement's results as they arrive: the last successful one, unless one failed first.
struct StatementResults {
    Rows last;
    std::optional<Error> firstError;

    void succeeded(Rows rows) {
        if (!firstError) last = std::move(rows);
    }
    void failed(Error e) {
        if (!firstError) firstError = std::move(e);
    }
    // The statement's outcome; the next statement starts afresh.
    base::Result<Rows> take() {
        base::Result<Rows> out = firstError ? base::Result<Rows>(std::move(*firstError))
                                            : base::Result<Rows>(std::move(last));
        last = Rows();
        firstError.reset();
        return out;
    }
};

Error connectionError(const Error& e) {
    return Error(Errc::kConnection, e.message(), e.sqlstate());
}

Error protocolError(std::string message) {
    return Error(Errc::kConnection, std::move(message));
}

// A statement that did not run because an earlier one in its pipeline failed: PostgreSQL's
// code for a statement in a failed transaction.
Error skippedError() {
    return Error(Errc::kDatabase,
                 "statement skipped after an earlier one in its pipeline failed",
                 std::string(sqlstate::kInFailedSqlTransaction));
}

}  // namespace

// The statements of a pipeline that go out, and the refusals of those that don't (a NUL in a
// parameter): a refused statement fails alone, as it would on its own, and the others still
// go out.
class Session::Outgoing {
public:
    Outgoing(std::span<const Statement> stmts, const ResultSink& callerSink) : stmts_(stmts) {
        refusals_.resize(stmts.size());
        sent.reserve(stmts.size());
        for (std::size_t i = 0; i < stmts.size(); ++i) {
            refusals_[i] = nulParameter(stmts[i].params);
            if (!refusals_[i]) sent.push_back(&stmts[i]);
        }
        if (callerSink) {
            sink = [this, &callerSink](std::size_t i, Rows& rows) {
                callerSink(static_cast<std::size_t>(sent[i] - stmts_.data()), rows);
            };
        }
    }
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;

    // The results of all the statements: those of the statements sent, in their places.
    Results merge(Results fromSent) {
        Results out;
        out.reserve(stmts_.size());
        auto next = fromSent.begin();
        for (auto& refused : refusals_) {
            if (refused) {
                out.emplace_back(std::move(*refused));
            } else {
                out.push_back(std::move(*next++));
            }
        }
        return out;
    }

    std::vector<const Statement*> sent;
    // The caller's sink, told indices among all the statements; empty when there is none.
    ResultSink sink;

private:
    std::span<const Statement> stmts_;
    std::vector<std::optional<Error>> refusals_;
};

Error Session::fail(Error e) {
    setState(State::kBroken);
    return e;
}

std::optional<Error> Session::ioFailed(std::optional<Error> failed, bool running) {
    if (!failed) return std::nullopt;
    if (!running && failed->isCancelled()) return failed;
    setState(State::kBroken);
    if (running && (failed->isCancelled() || failed->code() == Errc::kTimeout)) {
        wire_.requestCancel();
    }
    return failed;
}

std::optional<Error> Session::refuseIfUnusable() {
    if (state_ != State::kBroken && wire_.isOk()) return std::nullopt;
    setState(State::kBroken);
    return Error(Errc::kConnection, "postgres connection is no longer usable");
}

bool Session::isReusable() const {
    return state_ == State::kIdle && wire_.isOk() && PQtransactionStatus(pg()) == PQTRANS_IDLE;
}

bool Session::moveTo(const asio::any_io_executor& ex) {
    if (wire_.moveTo(ex)) return true;
    setState(State::kBroken);
    return false;
}

asio::awaitable<base::Result<std::vector<std::string>>> Session::waitNotifications() {
    std::vector<std::string> payloads;
    for (;;) {
        if (auto failed = wire_.consume()) co_return fail(std::move(*failed));
        while (PGnotify* n = PQnotifies(pg())) {
            payloads.emplace_back(n->extra != nullptr ? n->extra : "");
            PQfreemem(n);
        }
        if (!payloads.empty()) co_return payloads;
        auto waited = co_await wire_.wait(Direction::kRead, kNoDeadline);
        if (auto failed = ioFailed(std::move(waited), false)) co_return std::move(*failed);
    }
}

asio::awaitable<base::Result<Rows>> Session::run(std::string_view sql, const Params* params) {
    if (auto unusable = refuseIfUnusable()) co_return std::move(*unusable);
    if (params != nullptr) {
        if (auto refused = nulParameter(*params)) co_return std::move(*refused);
    }
    for (bool retried = false;; retried = true) {
        const char* name = nullptr;
        if (params != nullptr) {
            auto named = co_await prepared(sql, *params);
            if (!named) co_return named.error();
            name = *named;
        }
        if (auto refused = co_await send(sql, params, name)) co_return std::move(*refused);
        auto result = co_await collectOne();
        // Outside a transaction the refused statement did nothing, so it simply runs again.
        if (name != nullptr && forgetIfStale(result, sql) && !retried &&
            PQtransactionStatus(pg()) == PQTRANS_IDLE) {
            continue;
        }
        co_return result;
    }
}

asio::awaitable<base::Result<const char*>> Session::prepared(std::string_view sql,
                                                             const Params& params) {
    if (params.size() > kMaxPreparedParams) co_return nullptr;
    co_return co_await prepare(sql);
}

asio::awaitable<base::Result<const char*>> Session::prepare(std::string_view sql) {
    if (const char* name = cache_.find(sql)) co_return name;
    if (cache_.isFull()) co_return nullptr;
    std::string name = cache_.nextName();
    const std::string text(sql);
    setState(State::kBusy);
    const int sent = PQsendPrepare(pg(), name.c_str(), text.c_str(), 0, nullptr);
    if (auto refused = co_await finishSend(sent)) co_return std::move(*refused);
    auto done = co_await collectOne();
    if (!done) co_return done.error();
    co_return cache_.add(sql, std::move(name));
}

bool Session::forgetIfStale(const base::Result<Rows>& result, std::string_view sql) {
    // A table changed under a cached statement so that its result changed, and the server
    // refuses to run it: it is prepared afresh on its next run.
    if (result || result.error().sqlstate() != sqlstate::kFeatureNotSupported) return false;
    cache_.forget(sql);
    return true;
}

asio::awaitable<std::optional<Error>> Session::send(std::string_view sql,
                                                    const Params* params,
                                                    const char* name) {
    setState(State::kBusy);
    int sent = 0;
    std::string text;
    if (name != nullptr) {
        const auto values = params->pointers();
        sent = PQsendQueryPrepared(
            pg(), name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    } else if (params != nullptr) {
        text.assign(sql);
        const auto values = params->pointers();
        sent = PQsendQueryParams(pg(),
                                 text.c_str(),
                                 static_cast<int>(values.size()),
                                 nullptr,
                                 values.data(),
                                 nullptr,
                                 nullptr,
                                 0);
    } else {
        text.assign(sql);
        sent = PQsendQuery(pg(), text.c_str());
    }
    co_return co_await finishSend(sent);
}

asio::awaitable<std::optional<Error>> Session::finishSend(int sent) {
    if (sent == 0) {
        // A refused call (too many parameters) leaves a healthy connection behind.
        if (wire_.isOk() && PQisBusy(pg()) == 0) {
            setState(State::kIdle);
            co_return Error(Errc::kInvalid, oneLine(PQerrorMessage(pg())));
        }
        co_return fail(wire_.lastError());
    }
    co_return co_await flush();
}

asio::awaitable<std::optional<Error>> Session::flush() {
    auto failed = co_await wire_.flush(kNoDeadline);
    co_return ioFailed(std::move(failed), true);
}

asio::awaitable<std::optional<Error>> Session::receive() {
    auto failed = co_await wire_.receive(kNoDeadline);
    co_return ioFailed(std::move(failed), true);
}

asio::awaitable<base::Result<Rows>> Session::copyIn(std::string_view sql, const CopyChunks& next) {
    if (auto unusable = refuseIfUnusable()) co_return std::move(*unusable);
    setState(State::kCopyStart);
    const std::string text(sql);
    if (auto refused = co_await finishSend(PQsendQuery(pg(), text.c_str())); refused) {
        co_return std::move(*refused);
    }
    auto started = co_await collectOne();
    if (!started) co_return started.error();
    std::string chunk;
    for (;;) {
        chunk.clear();
        const bool more = next(chunk);
        if (!chunk.empty()) {
            // 0 means libpq's buffer is full: flush it (waiting for the socket) and retry.
            for (;;) {
                const int put = PQputCopyData(pg(), chunk.data(), static_cast<int>(chunk.size()));
                if (put < 0) co_return fail(wire_.lastError());
                if (put > 0) break;
                if (auto e = co_await flush(); e) co_return std::move(*e);
            }
            if (auto e = co_await flush(); e) co_return std::move(*e);
        }
        if (!more) break;
    }
    for (;;) {
        const int ended = PQputCopyEnd(pg(), nullptr);
        if (ended < 0) co_return fail(wire_.lastError());
        if (ended > 0) break;
        if (auto e = co_await flush(); e) co_return std::move(*e);
    }
    if (auto e = co_await flush(); e) co_return std::move(*e);
    co_return co_await collectOne();
}

asio::awaitable<std::vector<base::Result<Rows>>> Session::pipeline(std::span<const Statement> stmts,
                                                                   PipelineSync sync,
                                                                   const ResultSink& sink) {
    auto all = [&](const Error& e) { return Results(stmts.size(), base::Result<Rows>(e)); };
    if (auto unusable = refuseIfUnusable()) co_return all(*unusable);
    Outgoing out(stmts, sink);
    if (out.sent.empty()) co_return out.merge({});
    // Whether a transaction left failed after the pipeline is one the pipeline began itself.
    const bool startedIdle = PQtransactionStatus(pg()) == PQTRANS_IDLE;
    for (bool retried = false;; retried = true) {
        auto names = co_await prepareAll(out);
        if (!names) co_return all(names.error());
        // Past the statement cache the pipeline would need unnamed statements; running them
        // one by one keeps that rare path simple.
        if (std::find(names->begin(), names->end(), nullptr) != names->end()) {
            auto oneByOne = co_await runOneByOne(out);
            co_return out.merge(std::move(oneByOne));
        }
        auto results = co_await runPipelined(out, *names, sync);
        if (!results) co_return all(results.error());
        // As in run(): a stale cached statement is prepared afresh. In one transaction the
        // failure undid everything, so the pipeline runs once more; with a transaction each,
        // the statements around it took effect and must not run twice, so that failure is
        // returned.
        if (state_ == State::kBroken || !forgetStale(out, *results) || retried ||
            sync == PipelineSync::kEach) {
            co_return out.merge(std::move(*results));
        }
        const bool again = co_await readyToRunAgain(startedIdle);
        if (!again) co_return out.merge(std::move(*results));
    }
}

asio::awaitable<base::Result<std::vector<const char*>>> Session::prepareAll(const Outgoing& out) {
    std::vector<const char*> names;
    names.reserve(out.sent.size());
    for (const Statement* s : out.sent) {
        auto name = co_await prepared(s->sql, s->params);
        if (!name) co_return name.error();
        names.push_back(*name);
    }
    co_return names;
}

asio::awaitable<Session::Results> Session::runOneByOne(const Outgoing& out) {
    Results results;
    results.reserve(out.sent.size());
    for (std::size_t i = 0; i < out.sent.size(); ++i) {
        results.push_back(co_await run(out.sent[i]->sql, &out.sent[i]->params));
        if (out.sink && results.back()) out.sink(i, *results.back());
    }
    co_return results;
}

asio::awaitable<base::Result<Session::Results>> Session::runPipelined(
    const Outgoing& out, const std::vector<const char*>& names, PipelineSync sync) {
    if (auto failed = co_await sendPipelined(out, names, sync)) co_return std::move(*failed);
    const std::size_t count = out.sent.size();
    Results results = co_await collect(
        Awaited{.statements = count, .syncs = sync == PipelineSync::kEach ? count : 1}, out.sink);
    leavePipeline();
    co_return results;
}

asio::awaitable<std::optional<Error>> Session::sendPipelined(const Outgoing& out,
                                                             const std::vector<const char*>& names,
                                                             PipelineSync sync) {
    if (PQenterPipelineMode(pg()) == 0) co_return fail(wire_.lastError());
    setState(State::kBusy);
    int sent = 1;
    const bool syncEach = sync == PipelineSync::kEach;
    const std::size_t count = out.sent.size();
    for (std::size_t i = 0; i < count && sent != 0; ++i) {
        const auto values = out.sent[i]->params.pointers();
        sent = PQsendQueryPrepared(
            pg(), names[i], static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
        // The server holds small results back until a sync or a flush request.
        if (sent != 0 && out.sink) sent = PQsendFlushRequest(pg());
        if (sent != 0 && syncEach && i + 1 < count) sent = PQpipelineSync(pg());
    }
    if (sent != 0) sent = PQpipelineSync(pg());
    // A refusal half-way leaves queued statements behind: the connection cannot be reused.
    if (sent == 0) co_return fail(wire_.lastError());
    co_return co_await flush();
}

void Session::leavePipeline() {
    if (state_ == State::kBroken) return;
    if (PQexitPipelineMode(pg()) == 0) {
        setState(State::kBroken);
        return;
    }
    setState(State::kIdle);
}

bool Session::forgetStale(const Outgoing& out, const Results& results) {
    bool stale = false;
    for (std::size_t i = 0; i < out.sent.size(); ++i) {
        if (forgetIfStale(results[i], out.sent[i]->sql)) stale = true;
    }
    return stale;
}

asio::awaitable<bool> Session::readyToRunAgain(bool startedIdle) {
    // A transaction the pipeline began (BEGIN among its statements) failed with it and is
    // still open: it goes first.
    if (startedIdle && PQtransactionStatus(pg()) == PQTRANS_INERROR) {
        // Named: GCC 12 may destroy the temporary of a co_await in a condition twice.
        auto rolledBack = co_await run("ROLLBACK", nullptr);
        if (!rolledBack) co_return false;
    }
    co_return PQtransactionStatus(pg()) == PQTRANS_IDLE;
}

asio::awaitable<base::Result<Rows>> Session::collectOne() {
    Results results = co_await collect(Awaited{});
    co_return std::move(results.front());
}

asio::awaitable<Session::Results> Session::collect(Awaited awaited, const ResultSink& sink) {
    const bool pipelined = awaited.syncs > 0;
    Results results;
    results.reserve(awaited.statements);
    // Every way out but the awaited end finds the connection gone or the protocol out of
    // step, so it cannot be trusted again; the statements not yet answered share the error.
    auto failRest = [&](const Error& e) {
        setState(State::kBroken);
        while (results.size() < awaited.statements) results.emplace_back(e);
        return std::move(results);
    };
    StatementResults current;
    std::size_t synced = 0;
    for (;;) {
        while (PQisBusy(pg()) == 0) {
            PGresult* res = PQgetResult(pg());
            if (res == nullptr) {
                // The end of one statement's results. When the connection went away, a lone
                // statement keeps the server's word for why (a shutdown, a terminated
                // backend); a pipeline's statements all get libpq's.
                if (!wire_.isOk()) {
                    const bool ownWords = !pipelined && current.firstError;
                    co_return failRest(ownWords ? connectionError(*current.firstError)
                                                : wire_.lastError());
                }
                if (results.size() == awaited.statements) {
                    co_return failRest(protocolError("postgres pipeline ended without its sync"));
                }
                results.push_back(current.take());
                if (sink && results.back()) sink(results.size() - 1, *results.back());
                if (!pipelined && results.size() == awaited.statements) {
                    setState(State::kIdle);
                    co_return results;
                }
                continue;
            }
            Rows rows(res);
            const ExecStatusType status = PQresultStatus(res);
            switch (status) {
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    current.succeeded(std::move(rows));
                    continue;
                case PGRES_FATAL_ERROR:
                case PGRES_NONFATAL_ERROR: {
                    bool lost = false;
                    current.failed(resultError(res, lost));
                    if (lost) co_return failRest(connectionError(*current.firstError));
                    continue;
                }
                case PGRES_PIPELINE_SYNC:
                    if (!pipelined) break;
                    if (++synced < awaited.syncs) continue;
                    if (results.size() != awaited.statements) {
                        co_return failRest(protocolError("postgres pipeline synced too early"));
                    }
                    co_return results;
                case PGRES_PIPELINE_ABORTED:
                    if (!pipelined) break;
                    current.failed(skippedError());
                    continue;
                case PGRES_COPY_IN:
                    if (state_ != State::kCopyStart || current.firstError) break;
                    setState(State::kBusy);
                    results.push_back(current.take());
                    co_return results;
                default:
                    break;
            }
            // A result of a kind never requested here: the protocol state is unknown now.
            co_return failRest(
                protocolError(std::string("unexpected postgres result: ") + PQresStatus(status)));
        }
        if (auto failed = co_await receive()) co_return failRest(*failed);
    }
}

}  // namespace wgk::postgres::detail
