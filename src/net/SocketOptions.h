// File: net/SocketOptions.h
// The per-connection socket settings every client connection gets.
#pragma once

#include <chrono>

namespace hubrik::net {

/// A client whose connection does not drain for this long counts as a failed write.
inline constexpr std::chrono::milliseconds kSendTimeout{5000};

/// Keepalive probing, so a client whose machine or link vanished without closing is noticed.
inline constexpr std::chrono::seconds kKeepaliveIdle{300};
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
inline constexpr int kKeepaliveProbes = 4;

/// Applies keepalive and no-delay to an accepted TCP connection. Throws std::system_error.
void configureClientSocket(int fd);

}  // namespace hubrik::net
