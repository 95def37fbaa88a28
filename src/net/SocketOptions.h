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
/// How long data sent to a client may stay unacknowledged before the connection is given up:
/// the time keepalive takes to find a silent peer, so a peer that vanished while the server was
/// sending to it is found as soon as an idle one, not after the kernel's retransmissions run
/// out (about 15 minutes). Keepalive itself ends at the same moment with this set.
inline constexpr std::chrono::milliseconds kUnacknowledgedTimeout =
    kKeepaliveIdle + kKeepaliveInterval * kKeepaliveProbes;
// A client that reads too slowly is the send timeout's to judge: it must run out first, while
// the connection is still there to be closed cleanly.
static_assert(kUnacknowledgedTimeout > kSendTimeout);

/// Applies keepalive, the unacknowledged-data timeout and no-delay to an accepted TCP
/// connection. Throws std::system_error.
void configureClientSocket(int fd);

}  // namespace hubrik::net
