#include "support/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/wait.hpp"

namespace wgk::testing {

Process::Process(const std::string& path,
                 const std::map<std::string, std::string>& env,
                 const std::string& cwd,
                 const std::vector<std::string>& args) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    // Everything execve needs is built before the fork: in the child of a multithreaded process,
    // allocating memory could deadlock on a lock another thread held.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer to the strings in envStrings, so that vector must not grow once they are
    // taken.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = path;
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv{program.data()};
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test that dies (a sanitizer abort, say) must not leave its server running.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        // A failed chdir reaches wait as exit status 126, a failed execve as 127. _exit skips the
        // exit handlers and stdio buffers copied from the test process.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends: while one is open, read never reports end of file and
    // the pump threads never finish.
    close(outPipe[1]);
    close(errPipe[1]);
    outThread_ = std::thread([this, fd = outPipe[0]] { pump(fd, out_); });
    errThread_ = std::thread([this, fd = errPipe[0]] { pump(fd, err_); });
}

Process::~Process() {
    // The child gets ten seconds to stop on SIGTERM before it is killed; the second wait then
    // reaps it.
    if (!status_) {
        terminate();
        if (!wait(std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            wait(std::chrono::seconds(10));
        }
    }
    // The search below needs the complete error text, and destroying a thread that is still
    // joinable would end the program.
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    // A report from a sanitizer that does not halt, or one written while the server stopped,
    // fails no request; the test that ran the server fails instead.
    for (const char* marker : {"WARNING: ThreadSanitizer:",
                               "ERROR: AddressSanitizer:",
                               "ERROR: LeakSanitizer:",
                               ": runtime error: "}) {
        if (err().find(marker) != std::string::npos) {
            ADD_FAILURE() << "sanitizer report from pid " << pid_ << ":\n" << err();
            break;
        }
    }
}

// Runs on a thread of its own and closes fd at the end. The lock is held for the append but not
// for the blocking read, so out() and err() need not wait for the child to print.
void Process::pump(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
        const auto n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        sink.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
}

bool Process::reap() {
    if (status_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    (void)base::testing::waitUntil([this] { return reap(); }, timeout, "the process to exit");
    return status_;
}

::testing::AssertionResult Process::waitFor(std::string (Process::*stream)(),
                                            std::string_view streamName,
                                            const std::string& text,
                                            std::chrono::milliseconds timeout) {
    const auto seen = [&] { return (this->*stream)().find(text) != std::string::npos; };
    // Once the process has ended, its streams are complete: no use waiting on.
    (void)base::testing::waitUntil([&] { return seen() || reap(); }, timeout, "");
    if (seen()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (status_) {
        failure << "the process exited with " << *status_ << " before writing \"" << text
                << "\" to its " << streamName;
    } else {
        failure << "waited " << timeout.count() << " ms for \"" << text << "\" on the "
                << streamName;
    }
    return failure;
}

::testing::AssertionResult Process::waitForOutput(const std::string& text,
                                                  std::chrono::milliseconds timeout) {
    return waitFor(&Process::out, "output", text, timeout);
}

::testing::AssertionResult Process::waitForError(const std::string& text,
                                                 std::chrono::milliseconds timeout) {
    return waitFor(&Process::err, "error stream", text, timeout);
}

void Process::terminate() {
    // After the child is reaped, the system may give its pid to another process.
    if (!status_) kill(pid_, SIGTERM);
}

// Returns a copy, because pump may append at any moment.
std::string Process::out() {
    std::lock_guard lock(mu_);
    return out_;
}

std::string Process::err() {
    std::lock_guard lock(mu_);
    return err_;
}

namespace {

// Port 0 bound on the given wildcard address; the kernel's pick, or -1 when the family is missing.
int kernelPickedPort(bool v6) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        if (v6 && errno == EAFNOSUPPORT) return -1;
        throw std::runtime_error(std::string("freePort: socket: ") + std::strerror(errno));
    }
    // Zeroed, so the port stays 0 and bind lets the kernel choose.
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (v6) {
        // Dual-stack like the server's listener, so the pick is free for both families.
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_addr = in6addr_any;
        len = sizeof *addr;
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *addr;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        close(fd);
        if (v6 && err == EAFNOSUPPORT) return -1;
        throw std::runtime_error(std::string("freePort: ") + std::strerror(err));
    }
    close(fd);
    return v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

}  // namespace

int freePort() {
    // Probed on the wildcard address: a port free on loopback alone can still be held on another
    // address or by IPv6, and the server's bind to all interfaces then fails.
    const int port = kernelPickedPort(true);
    return port >= 0 ? port : kernelPickedPort(false);
}

std::map<std::string, std::string> baseEnv() {
    std::map<std::string, std::string> env;
    for (const char* name :
         {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    // Servers under test stop at once on SIGTERM, as every test's teardown sends it; the tests
    // of the drain ask for one.
    env["SHUTDOWN_DRAIN_MS"] = "0";
    return env;
}

}  // namespace wgk::testing
