#include "handler/AckClock.h"

#include <algorithm>
#include <new>

#include "net/SocketOptions.h"

namespace hubrik::handler {

bool AckClock::joinNewest(std::uint64_t end, Deadline queuedAt) noexcept {
    if (count_ == 0) {
        return false;
    }
    Checkpoint& last = slot(count_ - 1);
    if (queuedAt - last.queuedAt >= kCheckpointGrain) {
        return false;
    }
    last.end = end;
    return true;
}

void AckClock::append(std::uint64_t end, Deadline queuedAt) noexcept {
    if (count_ == 1 && !ring_) {
        // A second one: the ring takes over until the client has caught up (see catchUp).
        ring_.reset(new (std::nothrow) Checkpoint[kCheckpoints]);
        if (ring_) {
            ring_[0] = one_;
            first_ = 0;
        } else {
            // Without memory for it, the old bytes count as queued when the new ones were,
            // as when the ring is full.
            count_ = 0;
        }
    } else if (count_ == kCheckpoints) {
        // The oldest history goes: its bytes now count as queued when the next ones were,
        // which is still longer ago than the timeout.
        first_ = (first_ + 1) % kCheckpoints;
        --count_;
    }
    slot(count_) = {end, queuedAt};
    ++count_;
}

void AckClock::dropAcknowledged(std::uint64_t acknowledged) noexcept {
    while (count_ > 0 && slot(0).end <= acknowledged) {
        if (ring_) {
            first_ = (first_ + 1) % kCheckpoints;
        }
        --count_;
    }
    if (ring_ && count_ <= 1) {
        if (count_ == 1) {
            one_ = slot(0);
        }
        ring_.reset();
        first_ = 0;
    }
}

AckClock::Deadline AckClock::oldestDeadline() const noexcept {
    if (count_ == 0) {
        return Deadline::max();
    }
    return slot(0).queuedAt + kCheckpointGrain + net::kSendTimeout;
}

void AckClock::restore(const Checkpoint* first, std::size_t count) noexcept {
    count = std::min(count, kCheckpoints);
    if (count > 1) {
        ring_.reset(new (std::nothrow) Checkpoint[kCheckpoints]);
    }
    if (count == 1 || (count > 1 && ring_)) {
        first_ = 0;
        for (std::size_t i = 0; i < count; ++i) {
            slot(i) = first[i];
        }
        count_ = count;
    }
}

}  // namespace hubrik::handler
