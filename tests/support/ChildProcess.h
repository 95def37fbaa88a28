// File: support/ChildProcess.h
// A program started as a child process, the one way every suite and the soak run the server
// and the tools: fed on standard input (a pipe or a pseudo-terminal) or on nothing, its
// standard output and standard error read as they come, waited for with deadlines only.
//
// A reader thread of its own drains both streams, so the child never blocks on a full pipe
// however much it prints, and is the only one that reaps it, once both streams have ended.
// The child is signalled only while it has not been reaped, so a signal never reaches another
// process that got the pid later. The destructor kills (SIGKILL) a child still running and
// reaps it.
//
// Synchronisation: one lock guards the captured output and the exit status. `onLine` runs on
// the reader thread with that lock held, and waitUntil() and inspect() run their function
// with it held too, so whatever a caller builds from the lines is guarded by the same lock
// without one of its own. Neither may call back into the ChildProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hubrik::support {

using Clock = std::chrono::steady_clock;

enum class Stream { kOut, kErr };

class ChildProcess {
public:
    enum class Input {
        kNothing,   ///< standard input reads from /dev/null
        kPipe,      ///< a pipe, written with type() and closed with closeInput()
        kTerminal,  ///< standard input, output and error are one pseudo-terminal (kOut)
    };

    /// What becomes of the child's standard output and error (not with kTerminal).
    enum class Output {
        kRead,     ///< pipes, read as they come
        kStalled,  ///< standard output is a pipe nobody reads, so it fills and the child's
                   ///< writes to it wait; standard error is read
        kClosed,   ///< the child starts with standard input, output and error all closed
    };

    struct Options {
        std::vector<std::string> argv;  ///< argv[0] is the program's path
        Input input = Input::kNothing;
        /// Keep every byte of output for out(), err() and waitForOutput(). Off for a child
        /// that prints without end, whose lines go to onLine.
        bool keepText = true;
        /// Each output line as it comes, without its LF (an unterminated last piece counts as
        /// a line). Reader thread, lock held.
        std::function<void(Stream, std::string_view)> onLine;
        Output output = Output::kRead;
        /// NAME=value entries the child gets on top of this process's environment, each in
        /// place of a variable of the same name.
        std::vector<std::string> environment = {};
    };

    explicit ChildProcess(Options options);
    /// A child with nothing on its standard input and its output kept.
    explicit ChildProcess(std::vector<std::string> argv)
        : ChildProcess(Options{std::move(argv), Input::kNothing, true, {}}) {}
    /// A child fed `input` through a pipe that is then closed.
    [[nodiscard]] static ChildProcess withPipes(std::vector<std::string> argv,
                                                std::string_view input);
    /// A child on a pseudo-terminal, so it sees a user.
    [[nodiscard]] static ChildProcess onTerminal(std::vector<std::string> argv);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    /// False when the child could not be started; error() says why.
    [[nodiscard]] bool started() const noexcept;
    [[nodiscard]] const std::string& error() const noexcept;
    [[nodiscard]] pid_t pid() const noexcept;

    /// Writes to the child's standard input (the pipe or the terminal).
    void type(std::string_view bytes);
    /// Closes the input pipe, so the child reads the end of its input.
    void closeInput() noexcept;

    /// Sends `signal` unless the child has already been reaped.
    void signal(int signal);

    /// Waits until `condition` holds (run with the lock held, after each piece of output);
    /// false when the deadline passes first, or when the child has ended and been reaped and
    /// the condition still does not hold.
    bool waitUntil(const std::function<bool()>& condition, Clock::time_point deadline);
    /// Runs `look` with the lock held.
    void inspect(const std::function<void()>& look) const;

    /// Waits until standard output contains `text` (keepText); false at the deadline or when
    /// the output ended first.
    [[nodiscard]] bool waitForOutput(std::string_view text, Clock::time_point deadline);
    /// Everything printed so far (keepText).
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;
    /// Stops keeping output, and lets go of what was kept.
    void dropText();

    /// The exit status once the child has ended, its output read and it is reaped (128 + the
    /// signal when a signal ended it); none when the deadline passes first.
    [[nodiscard]] std::optional<int> waitForExit(Clock::time_point deadline);
    [[nodiscard]] std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        return waitForExit(Clock::now() + timeout);
    }
    [[nodiscard]] bool hasExited() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The port in the server's "Listening on port N ..." line; none for any other line.
[[nodiscard]] std::optional<std::uint16_t> listeningPort(std::string_view line);

}  // namespace hubrik::support
