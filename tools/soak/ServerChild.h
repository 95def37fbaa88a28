// File: tools/soak/ServerChild.h
// The server the soak started: a child process on a free port, its console read as it comes.
//
// Run through the tests' child-process harness (support::ChildProcess), whose reader thread
// drains the console, so the server never blocks on a full pipe however much it logs. Each
// line is counted as the report wants, and the few it must hand over are kept (the listening
// line, "Stats:" lines, standard error); the console is copied to a file if asked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"

namespace hubrik::soak {

/// Console lines worth a figure in the report.
struct ConsoleCounts {
    std::uint64_t lines = 0;
    std::uint64_t sendFailures = 0;         ///< "(CID=n) ERROR: Send failed. ..."
    std::uint64_t longLines = 0;            ///< "(CID=n) ERROR: Line too long."
    std::uint64_t unknownDestinations = 0;  ///< "(CID=n) ERROR: No client with id X."
    std::uint64_t handlerFailures = 0;      ///< "(CID=n) CommHandler Exception. ..."
    std::uint64_t farewellFailures = 0;     ///< "(CID=n) ERROR: IOException."
    std::uint64_t acceptFailures = 0;       ///< "ERROR: Accept failed..."
    std::uint64_t refusedNoId = 0;          ///< "Connection refused: no free client id."
    std::vector<std::string> notable;       ///< the first few lines about accepting, as printed
};

class ServerChild {
public:
    /// Starts `binary 0`, with `extraArguments` before the port. See started() and error().
    ServerChild(const std::string& binary, const std::string& consoleCopy,
                std::vector<std::string> extraArguments = {});
    /// Stops the server (SIGTERM, then SIGKILL) if it still runs.
    ~ServerChild();
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    [[nodiscard]] bool started() const noexcept { return child_ && child_->started(); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    /// The process serving: after upgrades, the last new binary (the old one's child, not
    /// this tool's), whose console is the same stream.
    [[nodiscard]] pid_t pid() const noexcept {
        return successor_ > 0 ? successor_ : child_ ? child_->pid() : -1;
    }
    /// After an admin `upgrade`: the new process serving now. Signals and the checks go to it.
    void followSuccessor(pid_t successor) noexcept { successor_ = successor; }

    /// The port from the "Listening on port N ..." line; none if it does not come in time.
    [[nodiscard]] std::optional<std::uint16_t> waitForPort(std::chrono::milliseconds timeout);

    /// Whether the server has ended (it is reaped then).
    [[nodiscard]] bool hasExited() const;
    /// Whether the process serving now has ended (a successor: gone or a zombie).
    [[nodiscard]] bool servingProcessEnded() const;
    /// Exit status once ended: the code, or 128 + the signal that ended it.
    [[nodiscard]] std::optional<int> exitStatus();

    /// Asks for the "Stats: ..." line (SIGUSR1) and returns it, or none in time.
    [[nodiscard]] std::optional<std::string> requestStats(std::chrono::milliseconds timeout);

    /// SIGTERM, then SIGKILL if it has not ended within `timeout`. Returns the exit status.
    int stop(std::chrono::milliseconds timeout);

    [[nodiscard]] ConsoleCounts counts() const;
    [[nodiscard]] std::vector<std::string> errorLines() const;
    [[nodiscard]] bool printed(const std::string& exact) const;

private:
    // Reader thread, under the child's lock.
    void takeLine(support::Stream stream, std::string_view line);

    std::string error_;
    std::FILE* copy_ = nullptr;  ///< written by the reader thread only

    // Guarded by the child's lock: filled by its reader thread.
    std::optional<std::uint16_t> port_;
    void signalServing(int signal);

    std::vector<std::string> stats_;
    std::vector<std::string> lastLines_;  ///< the final lines on stopping
    std::vector<std::string> errors_;
    std::uint64_t errorCount_ = 0;
    ConsoleCounts counts_;

    pid_t successor_ = -1;  ///< see followSuccessor; the soak's thread only
    std::optional<support::ChildProcess> child_;  ///< last: its reader stops first
};

}  // namespace hubrik::soak
