/*
 * Runs HTTP exchanges on one libcurl thread and hands each result back to the coroutine that waits
 * for it. perform builds a Transfer, queues it with submit and sleeps on a timer; runLoop takes
 * the queue, drives the multi handle and calls finish, which wakes the sleeper. A Transfer is
 * shared by both sides, and its mutex settles whether it finished first or was abandoned first.
 * The queues and the stop flag are guarded by the State's mutex, while the multi handle is driven
 * by the transport thread and touched from others, as long as that thread runs, just through
 * curl_multi_wakeup.
 */
#include "authclient/detail/transport.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "base/cancellation.hpp"
#include "base/exception.hpp"
#include "base/text.hpp"

namespace wgk::authclient::detail {

namespace {

// The static local runs curl_global_init once even when several threads get here together. A
// failure is remembered too, so each later call throws again without another attempt.
void initCurlOnce() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!done) throw std::runtime_error("authclient: libcurl could not be initialised");
}

base::Error cancelledError() {
    return base::Error(base::Errc::kCancelled, "request cancelled");
}

}  // namespace

// One exchange, owned jointly by the waiting coroutine and the transport thread's queues or active
// map. libcurl keeps raw pointers to this object and to its buffers, so it must stay at one
// address and outlive its time in the multi handle.
struct Transport::Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string requestBody;
    char errorText[CURL_ERROR_SIZE] = {};
    std::size_t successBodyLimit = 0;
    std::size_t errorBodyLimit = 0;

    // Written on the transport thread, read by the waiting coroutine once `finished` is set.
    HttpReply reply;
    // Set when the body limit was reached, so that outcome can tell our own early stop from a real
    // write failure.
    bool truncated = false;
    CURLcode result = CURLE_OK;
    bool aborted = false;  // cancelled by the caller
    bool closed = false;   // the transport shut down first

    // Guards finished and abandoned. Whichever is set first decides whether the caller gets the
    // outcome or a cancellation.
    std::mutex mu;
    bool finished = false;
    bool abandoned = false;        // the caller stopped waiting; notify must not be called
    std::function<void()> notify;  // wakes the waiting coroutine

    // The easy handle goes first because it still points at the header list, which libcurl does
    // not copy.
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    // The transport thread must be done with the handle and the reply before this call, since the
    // coroutine may read them as soon as finished is set. Calling notify under the lock means it
    // cannot start once the caller has marked the transfer abandoned.
    void finish() {
        std::lock_guard lock(mu);
        finished = true;
        if (!abandoned && notify) notify();
    }

    // The easy handle's options for req; false when libcurl refuses one.
    bool setUp(const HttpRequest& req) {
        successBodyLimit = req.successBodyLimit;
        errorBodyLimit = req.errorBodyLimit;
        for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
        // libcurl would otherwise add "Expect: 100-continue" to larger bodies and a form
        // Content-Type to a POST without body.
        headers = curl_slist_append(headers, "Expect:");
        // A header name with a colon and no value tells libcurl to leave that header out.
        if (!req.body) headers = curl_slist_append(headers, "Content-Type:");
        return setTransferOptions(req.url) && setMethod(req);
    }

    // Each step runs only if the ones before it succeeded, so the first refused option ends the
    // chain. The header list must be complete by now, because its head pointer is handed over
    // here.
    bool setTransferOptions(const std::string& url) {
        CURL* e = easy;
        bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
        // Redirect targets are restricted separately, so a reply cannot lead the transfer to
        // another kind of URL.
        ok = ok && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
        // The limit covers the whole exchange, followed redirects included, not each hop.
        ok = ok &&
             curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kExchangeTimeout.count())) ==
                 CURLE_OK;
        // Keeps libcurl from using signals for timeouts, which do not suit a process with several
        // threads.
        ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) == CURLE_OK;
        // The callbacks are static because libcurl calls plain C functions; this pointer leads
        // them back to the transfer.
        ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK;
        return ok;
    }

    bool setMethod(const HttpRequest& req) {
        CURL* e = easy;
        bool ok = true;
        if (req.method == "GET") {
            ok = ok && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
        } else if (req.method == "POST") {
            ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
        } else {
            // Replaces just the verb of the request. With a body, the POSTFIELDS below makes
            // libcurl send it as it would for a POST, so a PUT carries its content.
            ok = ok && curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()) == CURLE_OK;
        }
        // A POST without a body still gets an empty one; otherwise libcurl would ask its read
        // callback for data, which by default reads stdin.
        if (req.body || req.method == "POST") {
            // POSTFIELDS stores the pointer without copying, so the bytes live in the transfer
            // rather than in the request.
            requestBody = req.body.value_or("");
            ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, requestBody.c_str()) == CURLE_OK;
            // The explicit size lets a body hold NUL bytes; without it libcurl would measure the
            // text with strlen.
            ok = ok && curl_easy_setopt(e,
                                        CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(requestBody.size())) == CURLE_OK;
        }
        return ok;
    }

    // What a finished transfer gives its caller.
    base::Result<HttpReply> outcome() {
        // These flags come before the result: a transfer that was detached early still has result
        // CURLE_OK and would otherwise pass for a reply.
        if (aborted) return cancelledError();
        if (closed) return base::Error(base::Errc::kConnection, "client closed");
        // Stopping at the body limit makes libcurl report CURLE_WRITE_ERROR, but the status,
        // headers and kept bytes are a usable reply.
        const bool replied = result == CURLE_OK || (result == CURLE_WRITE_ERROR && truncated);
        if (!replied) {
            // The error buffer usually names the host or cause; the generic text serves when
            // libcurl left it empty.
            std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
            const auto code =
                result == CURLE_OPERATION_TIMEDOUT ? base::Errc::kTimeout : base::Errc::kConnection;
            return base::Error(code, std::move(text));
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 0) reply.statusCode = static_cast<int>(status);
        // Moves the reply out, so this may be called only once per transfer.
        return std::move(reply);
    }

    // libcurl calls these from C: an exception must not cross it. Returning a short count
    // fails the transfer instead.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept {
        try {
            return readHeader(static_cast<Transfer*>(user), data, size * n);
        } catch (...) {
            return 0;
        }
    }
    static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
        try {
            return readBody(static_cast<Transfer*>(user), data, size * n);
        } catch (...) {
            return 0;
        }
    }

    static std::size_t readHeader(Transfer* t, char* data, std::size_t len) {
        // libcurl passes one whole header line per call, with its line ending and without a
        // terminating NUL.
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line starts a new response (after 1xx or a followed redirect).
            t->reply.headers.clear();
            t->reply.reason.clear();
            t->reply.statusCode = 0;
            // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", the code becomes 404 and the
            // reason "Not Found". The status is needed before the transfer ends, because readBody
            // picks its limit by it.
            const auto sp1 = line.find(' ');
            if (sp1 != std::string_view::npos) {
                const auto rest = line.substr(sp1 + 1);
                const auto sp2 = rest.find(' ');
                const auto code = rest.substr(0, sp2);
                int v = 0;
                for (const char c : code) {
                    if (c < '0' || c > '9') break;
                    v = v * 10 + (c - '0');
                }
                t->reply.statusCode = v;
                if (sp2 != std::string_view::npos) {
                    t->reply.reason = std::string(base::trimAsciiSpace(rest.substr(sp2 + 1)));
                }
            }
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A folded line continues the previous value: "X: a" followed by "  b" gives "a b".
            // With no header before it, it is dropped.
            if (!t->reply.headers.empty()) {
                t->reply.headers.back().second += ' ';
                t->reply.headers.back().second += base::trimAsciiSpace(line);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t->reply.headers.emplace_back(
                std::string(base::trimAsciiSpace(line.substr(0, colon))),
                std::string(base::trimAsciiSpace(line.substr(colon + 1))));
        }
        // Lines that were not understood count as consumed too, so an odd header does not fail the
        // transfer.
        return len;
    }

    static std::size_t readBody(Transfer* t, char* data, std::size_t len) {
        const int status = t->reply.statusCode;
        const std::size_t limit =
            status >= 200 && status <= 299 ? t->successBodyLimit : t->errorBodyLimit;
        // The min keeps the subtraction from wrapping below zero. With a limit of 10 and 8 bytes
        // held, room is 2: a chunk of 2 is taken whole, while a chunk of 5 adds 2 bytes and ends
        // the transfer.
        const std::size_t room = limit - std::min(limit, t->reply.body.size());
        if (len <= room) {
            t->reply.body.append(data, len);
            return len;
        }
        // Enough has been read: keep the first `limit` bytes and stop the transfer here.
        t->reply.body.append(data, room);
        // Set after the append, so an append that throws is reported as a failure and not as a
        // shortened reply.
        t->truncated = true;
        return 0;
    }
};

// What the Transport shares with its thread. mu guards the two queues and stopping; active is
// keyed by easy handle because that is what libcurl's completion messages carry.
struct Transport::State {
    CURLM* multi = nullptr;
    std::mutex mu;
    std::vector<std::shared_ptr<Transfer>> toAdd;
    std::vector<std::shared_ptr<Transfer>> toCancel;
    bool stopping = false;
    // Touched only by the transport thread.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::thread thread;
};

// Parses with libcurl's own URL parser and no flags, so a URL without a scheme is refused rather
// than guessed at. The scheme test then refuses URLs that parse but are neither http nor https,
// such as ftp ones.
std::string checkUrl(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return "out of memory";
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    std::string why;
    if (rc != CURLUE_OK) {
        why = curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            if (!base::equalsIgnoringAsciiCase(scheme, "http") &&
                !base::equalsIgnoringAsciiCase(scheme, "https")) {
                why = std::string("unsupported protocol scheme \"") + scheme + "\"";
            }
            // Strings from curl_url_get belong to the caller; why already holds its own copy of
            // the scheme.
            curl_free(scheme);
        }
    }
    curl_url_cleanup(u);
    return why;
}

// The thread starts last, once the multi handle it uses exists.
Transport::Transport() : state_(std::make_unique<State>()) {
    initCurlOnce();
    state_->multi = curl_multi_init();
    if (state_->multi == nullptr) throw std::runtime_error("authclient: curl_multi_init failed");
    state_->thread = std::thread([this] { run(); });
}

// The order matters: the flag, then the wake-up that ends a poll, then the join, during which the
// loop finishes its transfers as closed. The multi handle can be freed only after that, as the
// thread uses it to the end.
Transport::~Transport() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    curl_multi_wakeup(state_->multi);
    state_->thread.join();
    curl_multi_cleanup(state_->multi);
}

// False means the transport is shutting down and has not taken the transfer, so no wake-up will
// come and the caller must not wait.
bool Transport::submit(const std::shared_ptr<Transfer>& t) {
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return false;
        state_->toAdd.push_back(t);
    }
    curl_multi_wakeup(state_->multi);
    return true;
}

// Only queues the request; the thread detaches the transfer later. The queue's reference keeps it
// alive although the caller has already returned.
void Transport::cancel(const std::shared_ptr<Transfer>& t) {
    {
        std::lock_guard lock(state_->mu);
        state_->toCancel.push_back(t);
    }
    curl_multi_wakeup(state_->multi);
}

void Transport::run() {
    // The transport thread serves every identity-service call: a fault ends the transfers it
    // touched, logs one line, and the loop goes on.
    for (;;) {
        try {
            runLoop();
            return;
        } catch (...) {
            std::fprintf(
                stderr, "[authclient] transport fault: %s\n", base::exceptionMessage().c_str());
        }
    }
}

void Transport::runLoop() {
    State& s = *state_;
    // Takes the handle out of the multi before dropping the map's reference, since that might be
    // the last one and would clean up the easy handle.
    auto detach = [&](const std::shared_ptr<Transfer>& t) {
        curl_multi_remove_handle(s.multi, t->easy);
        s.active.erase(t->easy);
    };
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> adds;
        std::vector<std::shared_ptr<Transfer>> cancels;
        bool stopping = false;
        {
            // Both queues and the flag are read under one lock. As submit refuses once stopping is
            // set, the batch taken together with the flag holds the last transfers ever accepted.
            std::lock_guard lock(s.mu);
            adds.swap(s.toAdd);
            cancels.swap(s.toCancel);
            stopping = s.stopping;
        }
        // Additions go before cancellations: a transfer submitted and cancelled between two rounds
        // is in both lists and must be active before it can be detached.
        for (auto& t : adds) {
            const CURLMcode rc = curl_multi_add_handle(s.multi, t->easy);
            if (rc != CURLM_OK) {
                t->result = CURLE_FAILED_INIT;
                std::snprintf(t->errorText, sizeof t->errorText, "%s", curl_multi_strerror(rc));
                t->finish();
                continue;
            }
            s.active.emplace(t->easy, t);
        }
        for (auto& t : cancels) {
            // The transfer may have completed before its cancellation was read; then there is
            // nothing left to detach.
            if (!s.active.contains(t->easy)) continue;
            detach(t);
            t->aborted = true;
            t->finish();
        }
        if (stopping) {
            while (!s.active.empty()) {
                // A copy rather than a reference, because detach erases the map entry while the
                // transfer is still needed.
                auto t = s.active.begin()->second;
                detach(t);
                t->closed = true;
                t->finish();
            }
            return;
        }
        int running = 0;
        // Moves each transfer as far as it can go without blocking. The header and body callbacks
        // run inside this call, on this thread.
        curl_multi_perform(s.multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // Read before detach: removing the handle from the multi invalidates the message.
            const CURLcode result = msg->data.result;
            const auto it = s.active.find(msg->easy_handle);
            if (it == s.active.end()) continue;
            auto t = it->second;
            detach(t);
            t->result = result;
            t->finish();
        }
        // Returns early for socket activity, for libcurl's own timers (the exchange limit
        // among them) and for curl_multi_wakeup from submit, cancel and shutdown.
        curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr);
    }
}

// Suspends on a timer that never expires by itself, so the caller's event loop stays free. The
// shared Transfer lets this coroutine return on cancellation while the thread still holds the
// handle.
asio::awaitable<base::Result<HttpReply>> Transport::perform(HttpRequest req) {
    if (base::isCancelled(co_await asio::this_coro::cancellation_state)) co_return cancelledError();

    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (t->easy == nullptr) co_return base::makeError("curl_easy_init failed");
    if (!t->setUp(req)) co_return base::makeError("set up the transfer");

    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // The wake-up runs on the caller's executor, where every other use of the timer happens.
    t->notify = [ex, weak = std::weak_ptr(timer)] {
        // Only a weak reference travels with the wake-up, so one that arrives after the coroutine
        // has ended finds no timer and does nothing.
        asio::post(ex, [weak] {
            if (auto tm = weak.lock()) tm->cancel();
        });
    };
    if (!submit(t)) co_return base::Error(base::Errc::kConnection, "client closed");

    // Either the transfer's wake-up or the caller's cancellation ends this wait.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
        // The wait ends with the same error for a wake-up and a cancellation, so the flag decides.
        // A transfer that finished just before the cancellation still yields its outcome.
        std::lock_guard lock(t->mu);
        if (!t->finished) t->abandoned = true;
    }
    if (t->abandoned) {
        cancel(t);
        co_return cancelledError();
    }

    co_return t->outcome();
}

}  // namespace wgk::authclient::detail
