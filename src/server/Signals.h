// File: server/Signals.h
// SIGTERM, SIGINT and SIGHUP (the terminal closing) stop the server cleanly; SIGUSR1 prints
// the counters. The signals are
// taken by one thread of their own with sigtimedwait, so no handler code runs in signal
// context; between signals the same thread gives memory back after clients came or went.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace hubrik::signals {

/// The signals the signal thread takes. Async-signal-safe, and needs nothing initialised: the
/// program blocks them before its static initialisers run.
[[nodiscard]] sigset_t handledSignals() noexcept;

/// Blocks the handled signals in the calling thread. Call on the main thread before any other
/// thread starts, so every thread inherits the mask and only the signal thread receives them;
/// a signal that comes before the signal thread starts waits for it.
void blockServerSignals();

/// Whether a stop has begun (the listener is being shut down). Any thread.
[[nodiscard]] bool stopping() noexcept;

/// Adds `action` to what a stop does right after it stops accepting, before the last console
/// lines (the monitor closes its port there). Main thread, before startSignalThread.
void atStop(std::function<void()> action);
/// atStop for an action told the stopping signal's name ("SIGTERM").
void atStop(std::function<void(const char* signalName)> action);

/// How long a stop waits for the console to take its last lines before it ends the process
/// anyway: a stalled standard output must not keep a stopped server alive.
inline constexpr std::chrono::seconds kStopDrainLimit{3};

/// A hand-over to a new binary (server/Upgrade) and a stop must not overlap: a stop closes
/// sockets the new process shares. beginHandover() is false when a stop has begun; a stop
/// that comes during a hand-over waits for its end, and after a hand-over that succeeded it
/// never happens here (the process ends by the hand-over): a stop signal is passed on to the
/// process that took over. endHandover takes its pid, or -1 when the hand-over failed.
/// Admin thread.
[[nodiscard]] bool beginHandover();
void endHandover(pid_t takenOverBy);

/// Starts the signal thread. On SIGTERM, SIGINT or SIGHUP it stops accepting on `listenerFd`,
/// prints the counters and one final line, and ends the process with status 0, within
/// kStopDrainLimit of the signal whatever standard output does. Signals that came since they
/// were blocked are taken first, so a stop during start-up ends the same way.
void startSignalThread(int listenerFd);

/// Stops as a signal does, the last line reading "Server stopped on CAUSE." (a drain ends
/// the server so). Any thread, after startSignalThread; never returns. When a stop is under
/// way already, the caller waits for it to end the process.
[[noreturn]] void stopOn(const std::string& cause);

}  // namespace hubrik::signals
