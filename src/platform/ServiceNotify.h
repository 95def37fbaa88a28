// File: platform/ServiceNotify.h
// Telling the service manager how the process is doing, in its readiness protocol: one
// datagram of NAME=value assignments, one a line ("READY=1", "STATUS=12 clients",
// "STOPPING=1", "WATCHDOG=1", "MAINPID=4242"), sent to the Unix datagram socket that
// NOTIFY_SOCKET names. A process started by hand, or by a manager that does not listen, has
// no such variable, and then nothing is sent.
//
// Example:
//   platform::notifyService("READY=1\nSTATUS=0 clients");
#pragma once

#include <chrono>
#include <string_view>

namespace hubrik::platform {

/// How long a send may wait for room in the manager's queue before the message is dropped:
/// a stop must never hang on a manager that has stopped reading.
inline constexpr std::chrono::milliseconds kNotifyWait{1000};

/// Sends `assignments` as one datagram to the socket NOTIFY_SOCKET names: a path (starting
/// with '/') or an abstract name (starting with '@', which stands for the leading NUL). Sends
/// nothing when the variable is unset, empty or anything else. A failed send is dropped: the
/// manager's view is advisory and the server goes on without it. Waits at most kNotifyWait.
/// Any thread; reads the environment at every call, so nothing may change it meanwhile.
void notifyService(std::string_view assignments) noexcept;

}  // namespace hubrik::platform
