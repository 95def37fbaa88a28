// File: server/ServiceWatch.h
// The server under a service manager that supervises it (systemd's Type=notify): "READY=1"
// once it listens, the client count as "STATUS=" every few seconds when it has changed,
// "STOPPING=1" when a stop begins (a signal, or the end of a drain), and "WATCHDOG=1" at half
// the interval the manager asks for in WATCHDOG_USEC, but only while the server is alive.
// Alive means both: the accept loop is waiting for a connection or has come round within half
// the interval, and the pinger has just taken the registry's lock, which every arrival and
// departure takes. A server stuck in either stops pinging, and the manager restarts it.
//
// A drain says so in its STATUS= and sends STOPPING=1 only when it ends the server: systemd
// treats STOPPING=1 as the start of a stop and kills a server still running when the unit's
// stop timeout (15 s) is up, which would cut a drain of minutes short.
//
// Without NOTIFY_SOCKET (a server started by hand) nothing is sent and no thread is started.
//
// Threads: the accept loop (main thread) stamps its progress in one atomic, which the pinger
// thread reads; everything else is the pinger's own, set up before it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hubrik::servicewatch {

using Clock = std::chrono::steady_clock;

/// The accept loop, about to wait for a connection (accept or poll): on a quiet lobby that
/// lasts for ever and is no sign of trouble. Main thread; lock-free.
void acceptWaiting() noexcept;
/// The accept loop, back from its wait with something to do. Main thread; lock-free.
void acceptWorking() noexcept;

/// Whether the accept loop counts as alive at `now`: waiting, or working since less than
/// `freshness`. Any thread.
[[nodiscard]] bool acceptLoopAlive(Clock::time_point now, Clock::duration freshness) noexcept;

/// The watchdog interval the manager asks for: WATCHDOG_USEC (`usec`, a positive decimal),
/// when WATCHDOG_PID (`pid`) is unset, empty or names this process (`self`); none otherwise.
/// Pure.
[[nodiscard]] std::optional<std::chrono::microseconds> watchdogInterval(const char* usec,
                                                                        const char* pid,
                                                                        pid_t self) noexcept;

/// The STATUS= text for `clients` clients, while draining or not. Pure.
[[nodiscard]] std::string statusText(std::uint64_t clients, bool draining);

/// Main thread, once the server listens and before the signal thread starts: sends READY=1
/// with a first STATUS=, has every stop send STOPPING=1, and starts the pinger thread. Does
/// nothing without NOTIFY_SOCKET. Throws std::system_error when the thread cannot be started
/// (READY=1 has gone then; the missing pings will have the manager restart the server).
void start();

}  // namespace hubrik::servicewatch
