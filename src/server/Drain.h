// File: server/Drain.h
// Draining the server before an upgrade: new connections are refused, the monitor's health
// check fails, and the server stops by itself (as on a signal, "Server stopped on drain.")
// once the last client has left or at the deadline, whichever comes first. undrain() before
// then goes back to normal.
//
// Threads: the state is guarded by this module's mutex (a leaf; nothing printed under it);
// draining() is a lock-free flag for the accept loop and the monitor. One watcher thread
// per drain waits for its end; a watcher whose drain was lifted (or replaced by a newer one)
// ends without doing anything.
#pragma once

#include <chrono>
#include <optional>

namespace hubrik::drain {

/// Any thread, lock-free.
[[nodiscard]] bool draining() noexcept;

/// Starts draining, or changes the deadline of the drain under way. No deadline: the server
/// stops only when the last client has left. Throws std::system_error when no watcher
/// thread can be started (nothing changes then).
void begin(std::optional<std::chrono::seconds> deadline);

/// Back to normal; false when the server was not draining.
bool end();

/// The drain under way, for a hand-over to a new binary: none when not draining; else when
/// it stops the server at the latest (none inside: only when the last client has left).
[[nodiscard]] std::optional<std::optional<std::chrono::steady_clock::time_point>> underWay();
/// In the process taking over: the drain the old one had, its deadline as it was.
void resume(std::optional<std::chrono::steady_clock::time_point> until);

}  // namespace hubrik::drain
