// File: handler/ClientTerms.h
// What the accept loop decided for one connection and its handler enforces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "net/PeerAddress.h"

namespace hubrik::handler {

struct ClientTerms {
    using Clock = std::chrono::steady_clock;

    /// The first line must be complete this long after `acceptedAt`; zero: no deadline.
    std::chrono::seconds handshakeTimeout{0};
    Clock::time_point acceptedAt = Clock::now();
    /// Lines a second the client may send, with a burst of as many; 0: no limit.
    unsigned lineRate = 0;
    /// With a line rate: when the bucket this connection starts with is full again, as a
    /// connection from the same address left it; none: the bucket starts full.
    std::optional<Clock::time_point> lineRateFullAt;
    /// With a line rate: told when the connection closes when its bucket will be full again,
    /// so the address's next connection starts from there. Empty: nothing is passed on.
    std::function<void(Clock::time_point fullAt)> keepLineRate;
    /// Kept until the connection is closed, then let go of: the connection's place in its
    /// address's count.
    std::shared_ptr<void> heldWhileConnected;
    /// Kept until the handshake is accepted or the connection is closed: the connection's
    /// place among those waiting for their handshake.
    std::shared_ptr<void> heldWhileWaiting;
    /// Asked when the handshake is accepted, before anybody is told: a place among the
    /// clients, kept until the connection is closed; none refuses the client, the client
    /// limit being `clientLimit`. Empty: the accept loop has checked the limit already.
    std::function<std::shared_ptr<void>()> claimClientPlace;
    unsigned clientLimit = 0;
    /// For a connection through a trusted balancer: the client its header named, which the
    /// handler shows instead of the socket's peer. None: the peer is the client.
    std::optional<net::PeerAddress> client;
    /// For a client taken over from the process this one replaced: when it connected.
    std::optional<std::chrono::system_clock::time_point> connectedSince;
};

}  // namespace hubrik::handler
