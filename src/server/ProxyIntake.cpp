/*
 * Gathers PROXY headers from many connections at once without blocking on any one of them. wait()
 * polls the listener together with the held connections, runs step() on those with events, and
 * sorts each into arrived, failed or still waiting. A header split over several packets builds up
 * in Pending::held from one wait() to the next, so headers advance and deadlines take effect only
 * while the caller keeps calling wait().
 */
#include "server/ProxyIntake.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "net/ProxyHeader.h"

namespace hubrik {

void ProxyIntake::add(net::Socket connection, net::PeerAddress balancer,
                      Clock::time_point acceptedAt) {
    pending_.push_back(Pending{std::move(connection), std::move(balancer), acceptedAt, {}});
}

ProxyIntake::Step ProxyIntake::step(Pending& pending, Arrival& arrival, std::string& reason) {
    std::array<char, net::kMaxProxyHeaderBytes> peeked{};
    const std::size_t room = net::kMaxProxyHeaderBytes - pending.held.size();
    ssize_t got = 0;
    do {
        got = ::recv(pending.connection.fd(), peeked.data(), room, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Step::kWaiting;
        }
        reason = "connection failed before the header";
        return Step::kFailed;
    }
    if (got == 0) {
        reason = "connection closed before the header";
        return Step::kFailed;
    }
    // The parser sees the header from its first byte each time, since an earlier part may already
    // have been consumed into held.
    const std::string seen =
        pending.held + std::string(peeked.data(), static_cast<std::size_t>(got));
    const auto result = net::parseProxyHeader(seen);
    if (result.malformed()) {
        reason = result.reason;
        return Step::kFailed;
    }
    // Need-more means every byte seen is the header's, so all of them are taken; once parsed,
    // exactly the rest of the header is, and the client's bytes behind it stay queued.
    const std::size_t take = result.parsed() ? result.headerBytes - pending.held.size()
                                             : static_cast<std::size_t>(got);
    // Example: with 20 bytes held, 50 peeked and a 45-byte header, 25 are taken and 25 stay
    // queued. This recv writes the same bytes over the peeked ones, and the loop covers short
    // reads.
    std::size_t taken = 0;
    while (taken < take) {
        const ssize_t n =
            ::recv(pending.connection.fd(), peeked.data() + taken, take - taken, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            reason = "connection failed during the header";
            return Step::kFailed;
        }
        taken += static_cast<std::size_t>(n);
    }
    if (!result.parsed()) {
        pending.held.append(peeked.data(), take);
        return Step::kWaiting;
    }
    arrival.balancer = pending.balancer;
    arrival.client = result.source ? net::PeerAddress{result.source->text(), result.sourcePort}
                                   : pending.balancer;
    arrival.acceptedAt = pending.acceptedAt;
    arrival.connection = std::move(pending.connection);
    return Step::kArrived;
}

bool ProxyIntake::wait(int listenerFd, const std::function<void(Arrival)>& arrived,
                       const std::function<void(const Failure&)>& failed) {
    std::vector<pollfd> polled;
    polled.reserve(pending_.size() + 1);
    polled.push_back({listenerFd, POLLIN, 0});
    auto nearest = Clock::time_point::max();
    for (const Pending& pending : pending_) {
        polled.push_back({pending.connection.fd(), POLLIN, 0});
        nearest = std::min(nearest, pending.acceptedAt + deadline_);
    }
    int timeoutMs = -1;
    if (!pending_.empty()) {
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and poll would
        // spin until the deadline. An overdue connection gives 0; more than a minute is cut to 60
        // s, after which wait() returns and the next call goes on.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(polled.data(), polled.size(), timeoutMs) < 0) {
        return false;
    }
    const auto now = Clock::now();
    std::vector<Pending> kept;
    kept.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& pending = pending_[i];
        Arrival arrival;
        std::string reason;
        Step result = Step::kWaiting;
        if (polled[i + 1].revents != 0) {
            result = step(pending, arrival, reason);
        }
        // Checked after step(), so a header completed in this round still counts, while a partial
        // one gains no time by trickling in.
        if (result == Step::kWaiting && now >= pending.acceptedAt + deadline_) {
            reason = "no header within " + std::to_string(deadline_.count()) + " seconds";
            result = Step::kFailed;
        }
        if (result == Step::kArrived) {
            arrived(std::move(arrival));
        } else if (result == Step::kFailed) {
            pending.connection = net::Socket();  // closed before anyone is told
            failed(Failure{pending.balancer, reason});
        } else {
            kept.push_back(std::move(pending));
        }
    }
    // Replaces the whole list, so a callback must not call add(): the new entry would be lost
    // here.
    pending_ = std::move(kept);
    // An error or hang-up counts as ready too. For a listenerFd of -1, poll leaves revents at 0.
    return (polled[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace hubrik
