// File: server/ProxyIntake.h
// Connections from trusted balancers, held by the accept loop until their PROXY header has
// arrived. The accept loop must never wait for one balancer: it polls the listener and these
// connections together, reads each header as its bytes come, and admits the client only
// then, by the address the header names, exactly as it admits a direct client. So the id
// counter and the waiting places keep their one thread, and a client proxied or not meets
// the same limits in the same order.
//
// A header's bytes are peeked, and consumed only while they are known to be the header's:
// the client's first line, sent right behind it, stays in the connection for the handler.
//
// Bounds: at most kMaxPendingHeaders connections wait at once, each holding at most
// net::kMaxProxyHeaderBytes, each for at most its deadline.
//
// Threads: the accept loop's (main) thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "net/PeerAddress.h"
#include "net/Socket.h"

namespace hubrik {

class ProxyIntake {
public:
    using Clock = std::chrono::steady_clock;

    /// Connections waiting for their header at once, at most.
    static constexpr std::size_t kMaxPendingHeaders = 1024;

    /// A connection whose header arrived: the client it names (the balancer itself for
    /// LOCAL and UNKNOWN), the balancer, and when the connection was accepted.
    struct Arrival {
        net::Socket connection;
        net::PeerAddress client;
        net::PeerAddress balancer;
        Clock::time_point acceptedAt;
    };
    /// A connection given up on: the balancer and why, in a phrase.
    struct Failure {
        net::PeerAddress balancer;
        std::string reason;
    };

    /// Headers must be complete within `deadline` of the accept.
    explicit ProxyIntake(std::chrono::seconds deadline) : deadline_(deadline) {}

    /// Whether any connection is still waiting for its header.
    [[nodiscard]] bool hasPending() const noexcept { return !pending_.empty(); }
    /// Whether another connection may wait.
    [[nodiscard]] bool hasRoom() const noexcept { return pending_.size() < kMaxPendingHeaders; }
    /// Holds a connection from `balancer` until its header arrives.
    void add(net::Socket connection, net::PeerAddress balancer, Clock::time_point acceptedAt);

    /// Waits until `listenerFd` can accept or a pending connection moves (header complete,
    /// malformed, closed or late), handing those to `arrived` and `failed` (closed already).
    /// Returns whether the listener is ready. A signal or a poll failure returns false early.
    /// A `listenerFd` of -1 waits for the pending connections alone.
    bool wait(int listenerFd, const std::function<void(Arrival)>& arrived,
              const std::function<void(const Failure&)>& failed);

private:
    struct Pending {
        net::Socket connection;
        net::PeerAddress balancer;
        Clock::time_point acceptedAt;
        std::string held;  ///< the header's bytes consumed so far
    };
    enum class Step { kWaiting, kArrived, kFailed };
    /// Reads what `pending` has; fills `arrival` or `reason` when it is done.
    Step step(Pending& pending, Arrival& arrival, std::string& reason);

    std::chrono::seconds deadline_;
    std::vector<Pending> pending_;
};

}  // namespace hubrik
