// File: cli/tests/ChildProcess.h
// A program an end-to-end test starts: fed on standard input, its output collected, waited
// for with deadlines only, and killed and reaped by pid if the test leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubrik::cli::test {

using Clock = std::chrono::steady_clock;

class ChildProcess {
public:
    /// Standard input is a pipe that gets `input` and is then closed; standard output and
    /// standard error are pipes read by the test.
    static ChildProcess withPipes(const std::vector<std::string>& argv, std::string_view input);

    /// Standard input, output and error are one pseudo-terminal, so the program sees a user;
    /// type() writes to it and out() collects everything shown.
    static ChildProcess onTerminal(const std::vector<std::string>& argv);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    /// Writes to the terminal of a program started onTerminal().
    void type(std::string_view text);

    /// Reads standard output until it contains `text`; false when the deadline passes or the
    /// output ends first.
    [[nodiscard]] bool waitForOutput(std::string_view text, Clock::time_point deadline);

    /// Reads all output and reaps the program. Returns its exit status (128 + the signal when
    /// a signal ended it), or none when the deadline passes first.
    [[nodiscard]] std::optional<int> waitForExit(Clock::time_point deadline);

    [[nodiscard]] const std::string& out() const noexcept { return out_; }
    [[nodiscard]] const std::string& err() const noexcept { return err_; }

private:
    ChildProcess() = default;
    /// Reads whatever is ready within the deadline; false when nothing was left to read.
    bool pump(Clock::time_point deadline);
    void closeFd(int& fd) noexcept;

    pid_t pid_ = -1;
    int inFd_ = -1;  ///< pipe to standard input, or the terminal's master side
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace hubrik::cli::test
