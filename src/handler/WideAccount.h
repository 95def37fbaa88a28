// File: handler/WideAccount.h
// What one writer owes the wide writer (WideWriter): whether the client is in its hands, and
// the bytes of wide lines it holds, queued, being written, and written or dropped since the
// wide writer last settled them, so the wide writer's reserve follows what is still held.
//
// Lines of a shared wide broadcast hold their own room in the budget and are not counted
// here; they still hand the client over.
//
// Synchronisation: none of its own. A ClientWriter holds its account GUARDED_BY its mutex_,
// so every call below is made under that lock.
#pragma once

#include <cstdint>

namespace hubrik::handler {

class WideAccount {
public:
    /// `bytes` of wide lines were queued. Returns whether the client must be handed to the
    /// wide writer: it is not in its hands yet.
    [[nodiscard]] bool queued(std::uint64_t bytes) noexcept {
        queued_ += bytes;
        const bool handOver = !handed_;
        handed_ = true;
        return handOver;
    }
    /// A turn took everything queued.
    void turnTaken() noexcept {
        inFlight_ = queued_;
        queued_ = 0;
    }
    /// The turn ended: what it took is written, or dropped with the connection.
    void turnEnded() noexcept {
        settled_ += inFlight_;
        inFlight_ = 0;
    }
    /// The turn put what it had not sent back at the head of the queue (a hold).
    void turnSetAside() noexcept {
        queued_ += inFlight_;
        inFlight_ = 0;
    }
    /// The queue was dropped (the connection broke or was closed).
    void queueDropped() noexcept {
        settled_ += queued_;
        queued_ = 0;
    }
    /// The bytes written or dropped since the last call; the client stays in the wide
    /// writer's hands while `stillHanded`, and the next wide line hands it over again after.
    [[nodiscard]] std::uint64_t settle(bool stillHanded) noexcept {
        const std::uint64_t bytes = settled_;
        settled_ = 0;
        handed_ = stillHanded;
        return bytes;
    }

private:
    // handed_ and queued_ first: they are what queueing a wide line touches.
    bool handed_ = false;         ///< the wide writer has this client in its hands
    std::uint64_t queued_ = 0;    ///< bytes of wide lines in the writer's queue
    std::uint64_t inFlight_ = 0;  ///< bytes of wide lines in the turn being written
    std::uint64_t settled_ = 0;   ///< written or dropped, not yet settled
};

}  // namespace hubrik::handler
