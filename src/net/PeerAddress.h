// File: net/PeerAddress.h
// Who is at the other end of a connection, in the form an operator reads.
#pragma once

#include <cstdint>
#include <string>

namespace hubrik::net {

struct PeerAddress {
    std::string address;  ///< numeric; an IPv4 peer on a dual-stack listener shows as IPv4
    std::uint16_t port = 0;
};

/// The peer of a connected socket; an empty address when the kernel cannot tell (the peer
/// already reset the connection).
[[nodiscard]] PeerAddress peerAddressOf(int fd) noexcept;

}  // namespace hubrik::net
