// File: bench/tests/ChildProcess.h
// A program run as a child process with its standard output on a pipe. Every wait has a
// deadline, and the destructor kills and reaps a child that is still running, so a hung
// program fails a test instead of stalling it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hubrik::bench::testing {

class ChildProcess {
public:
    /// argv[0] is the program's path.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    /// The first output line that starts with `prefix`; none at the deadline or at the end
    /// of the output.
    [[nodiscard]] std::optional<std::string> waitForLine(std::string_view prefix,
                                                         std::chrono::milliseconds timeout);
    /// Everything else the child prints is read and dropped, so it never blocks on a full pipe.
    void discardOutput();
    /// All output up to the end of the stream, and the exit status; none at the deadline.
    [[nodiscard]] std::optional<std::pair<int, std::string>> waitForExit(
        std::chrono::milliseconds timeout);

private:
    /// One read with a deadline; false at the end of the stream or the deadline.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    std::thread drain_;
};

}  // namespace hubrik::bench::testing
