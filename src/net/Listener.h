// File: net/Listener.h
// The listening TCP socket: all local addresses, IPv6 and IPv4 where the machine has IPv6.
#pragma once

#include <cstdint>
#include <system_error>

#include "net/Socket.h"

namespace hubrik::net {

struct Listener {
    Socket socket;
    std::uint16_t port = 0;  ///< the port actually bound (differs from the request for port 0)
    bool dualStack = false;  ///< true: IPv6 and IPv4; false: IPv4 only
};

/// Opens, binds and listens. Throws std::system_error naming the failing call.
[[nodiscard]] Listener openListener(std::uint16_t port);

/// Waits for and accepts the next connection. On failure returns a closed socket and sets
/// `error`; the listener stays usable. Failures are routine here (a server out of descriptors
/// sees one per retry), so they are reported, not thrown.
[[nodiscard]] Socket acceptConnection(const Listener& listener, std::error_code& error) noexcept;

}  // namespace hubrik::net
