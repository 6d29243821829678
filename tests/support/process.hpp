#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wgk::testing {

/// A child process with its standard output and error collected as it runs.
class Process {
public:
    /// Starts `path` with `args` and exactly `env` as its environment (nothing inherited), in
    /// `cwd`.
    Process(const std::string& path,
            const std::map<std::string, std::string>& env,
            const std::string& cwd = "/tmp",
            const std::vector<std::string>& args = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// Waits for the exit status; nullopt when it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    /// Waits until the output stream contains `text`; a failure saying what was awaited on
    /// timeout or exit.
    ::testing::AssertionResult waitForOutput(const std::string& text,
                                             std::chrono::milliseconds timeout);
    /// The same for the error stream.
    ::testing::AssertionResult waitForError(const std::string& text,
                                            std::chrono::milliseconds timeout);
    void terminate();

    std::string out();
    std::string err();
    int pid() const { return pid_; }

private:
    void pump(int fd, std::string& sink);
    // Collects the exit status if the process has ended; true then.
    bool reap();
    ::testing::AssertionResult waitFor(std::string (Process::*stream)(),
                                       std::string_view streamName,
                                       const std::string& text,
                                       std::chrono::milliseconds timeout);

    int pid_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::string out_, err_;
    std::thread outThread_, errThread_;
};

/// A TCP port that was free on every interface, for both families, a moment ago.
int freePort();

/// The environment a server under test needs: PATH, sanitizer options, no shutdown drain.
std::map<std::string, std::string> baseEnv();

}  // namespace wgk::testing
