/*
 * Gives tests two ways to reach a server: httpCall performs a whole request through libcurl and
 * collects the reply by callbacks, while RawConnection exchanges bytes over a loopback socket
 * exactly as the test writes them. Failures are returned rather than thrown, as error text in the
 * reply, a false result, a descriptor of -1 or an empty string. Calls block the calling thread,
 * and waiting for a reply is bounded by the given timeout.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.hpp"

namespace wgk::testing {

namespace {

// Held as a static inside httpCall, so libcurl is set up once, before the first handle is made,
// and cleaned up at program exit.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

// May be called several times for one body, hence the append. Returning anything but the full size
// makes libcurl abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<HttpReply*>(user)->body.append(data, size * n);
    return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* reply = static_cast<HttpReply*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear();  // a new (final or interim) response starts
        return size * n;
    }
    // The first colon splits the line, so "Host: a:1" keeps "a:1" as its value. The blank line
    // that ends the headers has no colon and is skipped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) return size * n;
    const std::string_view text = line;
    reply->headers.emplace_back(base::trimAsciiSpace(text.substr(0, colon)),
                                base::trimAsciiSpace(text.substr(colon + 1)));
    return size * n;
}

}  // namespace

// Returns the first match; an absent header and an empty one both give "".
std::string HttpReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (base::equalsIgnoringAsciiCase(k, name)) return v;
    }
    return {};
}

HttpReply httpCall(const HttpCall& call) {
    static CurlGlobal global;
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // NOBODY tells libcurl to expect no body. Setting only the method name to HEAD would leave it
    // waiting for the length the headers announce.
    if (call.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    // sendBody lets a test send an explicitly empty body. libcurl does not copy POSTFIELDS, so
    // call.body must stay alive until the transfer ends; the explicit size lets bodies contain
    // null bytes.
    if (call.sendBody || !call.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(
            curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
    // Keeps libcurl from using signals for timeouts, which would not work well with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxy settings from the environment, so requests go straight to the server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // unclean paths are what some tests send
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    // Stays 0 when no response arrived. A transfer that times out midway can have both a status
    // and an error.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

HttpReply httpGet(const std::string& url, std::vector<std::string> headers) {
    HttpCall c;
    c.url = url;
    c.headers = std::move(headers);
    return httpCall(c);
}

// The caller owns the returned descriptor and must close it; -1 means that no connection was made.
int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

RawConnection::RawConnection(int port) : fd_(connectLoopback(port)) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0) close(fd_);
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the test binary.
bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds timeout, bool* closed) {
    return read({}, timeout, closed);
}

std::string RawConnection::readUntil(std::string_view text, std::chrono::milliseconds timeout) {
    return read(text, timeout, nullptr);
}

// An empty until reads on until the peer closes. The deadline is fixed at the start, so a slow
// trickle of data cannot extend it. What was read is returned even after a timeout, and may run
// past the searched text, because whole chunks are appended.
std::string RawConnection::read(std::string_view until,
                                std::chrono::milliseconds timeout,
                                bool* closed) {
    std::string out;
    if (closed) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[8192];
    while (fd_ >= 0 && (until.empty() || out.find(until) == std::string::npos)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const auto n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // Set for an orderly close and for a receive error alike, but not for a timeout.
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Returns "" both when the connection fails and when the server sends nothing. The result of send
// is not consulted, so a reply from a server that stopped reading early is still collected.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    RawConnection conn(port);
    if (!conn.connected()) return {};
    conn.send(request);
    return conn.readUntilClosed(timeout);
}

}  // namespace wgk::testing
