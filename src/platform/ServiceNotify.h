// File: platform/ServiceNotify.h
// Tells the service manager about the server (READY=1, MAINPID=..., ...): one datagram to
// the socket NOTIFY_SOCKET names, nothing when it is unset. Any thread.
#pragma once

#include <string_view>

namespace hubrik::platform {

/// Sends `assignments` ("MAINPID=1234", several separated by line feeds) as one datagram.
/// Failures are ignored: the server runs on as it would without a service manager.
void notifyService(std::string_view assignments) noexcept;

}  // namespace hubrik::platform
