// File: handler/ClientTerms.h
// What the accept loop decided for one connection and its handler enforces.
#pragma once

#include <chrono>
#include <memory>

namespace hubrik::handler {

struct ClientTerms {
    using Clock = std::chrono::steady_clock;

    /// The first line must be complete this long after `acceptedAt`; zero: no deadline.
    std::chrono::seconds handshakeTimeout{0};
    Clock::time_point acceptedAt = Clock::now();
    /// Lines a second the client may send, with a burst of as many; 0: no limit.
    unsigned lineRate = 0;
    /// Kept until the connection is closed, then let go of: the connection's place in its
    /// address's count.
    std::shared_ptr<void> heldWhileConnected;
};

}  // namespace hubrik::handler
