// File: tools/soak/ServerChild.h
// The server the soak started: a child process on a free port, its console read as it comes.
//
// A background thread drains the console, so the server never blocks on a full pipe however
// much it logs; it counts the lines the report wants and keeps the few it must hand over (the
// listening line, "Stats:" lines, standard error). It copies the console to a file if asked.
// Only the owner thread reaps the child and signals it, and it signals only a child it has not
// yet reaped, so no signal can reach another process that got the pid later.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    /// Starts `binary 0`. See started() and error().
    ServerChild(const std::string& binary, const std::string& consoleCopy);
    /// Stops the server (SIGTERM, then SIGKILL) if it still runs.
    ~ServerChild();
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    [[nodiscard]] bool started() const noexcept { return pid_ > 0; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    /// The port from the "Listening on port N ..." line; none if it does not come in time.
    [[nodiscard]] std::optional<std::uint16_t> waitForPort(std::chrono::milliseconds timeout);

    /// Whether the server has ended (it is reaped then). Owner thread.
    [[nodiscard]] bool hasExited();
    /// Exit status once ended: the code, or 128 + the signal that ended it.
    [[nodiscard]] std::optional<int> exitStatus() const noexcept { return exitStatus_; }

    /// Asks for the "Stats: ..." line (SIGUSR1) and returns it, or none in time.
    [[nodiscard]] std::optional<std::string> requestStats(std::chrono::milliseconds timeout);

    /// SIGTERM, then SIGKILL if it has not ended within `timeout`. Returns the exit status.
    int stop(std::chrono::milliseconds timeout);

    [[nodiscard]] ConsoleCounts counts() const;
    [[nodiscard]] std::vector<std::string> errorLines() const;
    [[nodiscard]] bool printed(const std::string& exact) const;

private:
    void pump(int outFd, int errFd);
    void takeLine(std::string_view line);  // mutex_ held
    bool reap(bool wait);

    pid_t pid_ = -1;
    std::string error_;
    std::optional<int> exitStatus_;
    std::FILE* copy_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint16_t> port_;    // guarded by mutex_
    std::vector<std::string> stats_;       // guarded by mutex_
    std::vector<std::string> lastLines_;   // guarded by mutex_: the final lines on stopping
    std::vector<std::string> errors_;      // guarded by mutex_
    std::uint64_t errorCount_ = 0;         // guarded by mutex_
    ConsoleCounts counts_;                 // guarded by mutex_
    std::thread reader_;
};

}  // namespace hubrik::soak
