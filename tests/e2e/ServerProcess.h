// File: tests/e2e/ServerProcess.h
// The real hubrik-server binary as a child process, with its console captured line by line:
// the end-to-end view of support::ChildProcess. Every wait is bounded by a deadline, so a
// server that hangs or crashes fails a test instead of stalling it, and once the running test
// has failed they are cut short (support/Waiting.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"

namespace hubrik::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// How long to wait for something that should happen. Generous on purpose: sanitizer builds
/// on a machine shared with other builds run many times slower than a plain debug build.
inline constexpr milliseconds kPatience{10000};
/// How long to watch for something that should not happen.
inline constexpr milliseconds kQuietSpell{250};

/// One console line and its position among all lines printed to standard output.
struct ConsoleLine {
    std::size_t index = 0;
    std::string text;
};

/// How a test starts the server when not simply by its path.
struct Launch {
    /// The command the server is started through (the dynamic loader, a tool that changes
    /// the user), ahead of the binary; none: the binary itself.
    std::vector<std::string> through;
    /// The server's file; empty: the one the suite was built with.
    std::string binary;
    /// The allocator tunables the server gets; none: as every server (below).
    std::optional<std::string> tunables;
    /// NAME=value entries the server gets on top of this process's environment.
    std::vector<std::string> environment = {};
    /// What becomes of its standard output and error (kStalled: the console is not read).
    support::ChildProcess::Output output = support::ChildProcess::Output::kRead;
};

/// Unless its Launch says otherwise, every server starts the way the systemd units and
/// ./hubrik run start it: with platform::kNoThreadCacheTunable ahead of this process's own
/// allocator tunables (a count a test sets there comes later and wins). The memory figures
/// the tests hold it to are those.
class ServerProcess {
public:
    using LineMatcher = std::function<bool(std::string_view)>;

    /// Starts the server with these command-line arguments (the program name is added).
    explicit ServerProcess(std::vector<std::string> arguments);
    /// The same with its standard output and error as `output` says (kStalled, kClosed): the
    /// console is then not read, and port() learns the port from the system instead.
    ServerProcess(std::vector<std::string> arguments, support::ChildProcess::Output output);
    /// The same, started as `launch` says.
    ServerProcess(std::vector<std::string> arguments, const Launch& launch);
    /// Kills the child (SIGKILL) unless it has already ended, and reaps it.
    ~ServerProcess();

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    /// The first standard-output line at or after `from` that matches, waiting up to `timeout`
    /// for it to be printed. None when it does not come in time or the server ends first.
    [[nodiscard]] std::optional<ConsoleLine> waitForLine(const LineMatcher& matches,
                                                         milliseconds timeout = kPatience,
                                                         std::size_t from = 0);
    [[nodiscard]] std::optional<ConsoleLine> waitForLine(std::string_view exact,
                                                         milliseconds timeout = kPatience,
                                                         std::size_t from = 0);

    /// The port from the "Listening on port N ..." line (or, when the console is not read, of
    /// the server's listening socket), waiting for it if need be.
    [[nodiscard]] std::optional<std::uint16_t> port(milliseconds timeout = kPatience);

    /// Snapshots of everything printed so far.
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] std::vector<std::string> errorLines() const;
    /// How many standard-output lines have been printed so far.
    [[nodiscard]] std::size_t lineCount() const;

    /// The exit status once the child has ended (128 + signal number when a signal ended it),
    /// or none when it is still running at the deadline.
    [[nodiscard]] std::optional<int> waitForExit(milliseconds timeout = kPatience);
    [[nodiscard]] bool hasExited() const;

    /// Sends the child `signal` unless it has already ended (after an upgrade: the server
    /// serving now).
    void signal(int signal);

    /// The server's process id, for reading its figures from /proc while it runs: after an
    /// upgrade, the server serving now.
    [[nodiscard]] pid_t pid() const noexcept { return successor_ > 0 ? successor_ : child_.pid(); }

    /// After an admin `upgrade`: the process serving now, started by the one before it and
    /// outliving it (so not this process's child). Its console is the same stream. The
    /// destructor ends it (SIGKILL) before anything else, so no test leaves a server running.
    void followSuccessor(pid_t successor) noexcept { successor_ = successor; }
    /// Whether the process serving now has ended (for a successor: is gone or a zombie).
    [[nodiscard]] bool servingProcessEnded() const;

private:
    /// The program and its arguments, ready to start.
    struct CommandLine {
        std::vector<std::string> words;
    };
    ServerProcess(CommandLine commandLine, support::ChildProcess::Output output,
                  const std::string& tunables, std::vector<std::string> environment = {});

    // Filled by the child's reader thread, under the child's lock (support::ChildProcess).
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    std::optional<std::uint16_t> port_;
    const bool consoleRead_;
    pid_t successor_ = -1;  ///< see followSuccessor; the test's thread only
    support::ChildProcess child_;  ///< last: its reader stops before the lines go
};

}  // namespace hubrik::e2e
