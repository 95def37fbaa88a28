// File: handler/AckClock.h
// When the bytes a client has not acknowledged yet were queued: the clock a writer's send
// timeout runs on.
//
// A line counts as taken only once the client has acknowledged it, not when it fits into the
// kernel's send buffer, so the clock keeps checkpoints of the stream (its end offset so far,
// and when those bytes were queued) and forgets each once the client has acknowledged past
// it. The oldest one left says how long the client may still take (takenBy).
//
// The clock does not know the connection: whoever asks it something that depends on what the
// client acknowledged passes `acknowledged`, a callable returning how much of the stream the
// client has acknowledged (std::optional<std::uint64_t>; none when the system cannot tell).
// It is called only when the answer matters, as each asking costs a system call.
//
// Synchronisation: none of its own. A ClientWriter's clock belongs to the holder of the
// writing turn (see ClientWriter), and to the hand-over thread while every writer is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace hubrik::handler {

class AckClock {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    /// The bytes of the stream after the previous checkpoint and up to `end` were queued
    /// from `queuedAt` on, within kCheckpointGrain.
    struct Checkpoint {
        std::uint64_t end = 0;
        Deadline queuedAt;
    };
    /// Lines queued within this of a checkpoint's time join it, which bounds how many a busy
    /// connection needs; together they cover more than the send timeout. A client fails only
    /// once even the newest bytes of its oldest checkpoint have waited the whole timeout.
    static constexpr std::chrono::milliseconds kCheckpointGrain{250};
    static constexpr std::size_t kCheckpoints = 32;

    AckClock() noexcept = default;
    AckClock(const AckClock&) = delete;
    AckClock& operator=(const AckClock&) = delete;

    /// Remembers that the stream up to `end` was queued by `queuedAt`.
    template <typename Acknowledged>
    void noteQueued(std::uint64_t end, Deadline queuedAt, Acknowledged&& acknowledged) noexcept {
        if (joinNewest(end, queuedAt)) {
            return;
        }
        if (count_ == 1 && !ring_) {
            // The one checkpoint is more than a grain old: almost always acknowledged by now.
            if (const std::optional<std::uint64_t> taken = acknowledged()) {
                dropAcknowledged(*taken);
            }
        }
        append(end, queuedAt);
    }

    /// The latest a blocked write may wait: the send timeout after the oldest byte the client
    /// has not acknowledged was queued; no limit when nothing is unacknowledged or the system
    /// cannot tell (the sender's own deadline decides).
    template <typename Acknowledged>
    [[nodiscard]] Deadline takenBy(Acknowledged&& acknowledged) noexcept {
        const std::optional<std::uint64_t> taken = acknowledged();
        if (!taken) {
            return Deadline::max();
        }
        dropAcknowledged(*taken);
        return oldestDeadline();
    }

    /// At the end of a turn: while more than one checkpoint is kept, forgets those the client
    /// has acknowledged, so the ring goes back to the heap once it has caught up. Only then,
    /// so a client that takes its lines costs no extra system call per send.
    template <typename Acknowledged>
    void catchUp(Acknowledged&& acknowledged) noexcept {
        if (ring_) {
            if (const std::optional<std::uint64_t> taken = acknowledged()) {
                dropAcknowledged(*taken);
            }
        }
    }

    /// The checkpoints kept, oldest first.
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] Checkpoint at(std::size_t i) const noexcept { return slot(i); }

    /// Starts with `count` checkpoints, oldest first, from `first` (the oldest kCheckpoints
    /// of them): a clock carried over from another process, set before anything is noted.
    /// Without memory for more than one, it keeps none: the bytes count as queued when the
    /// next ones are.
    void restore(const Checkpoint* first, std::size_t count) noexcept;

private:
    /// Moves the newest checkpoint's end to `end` when `queuedAt` is within a grain of it.
    [[nodiscard]] bool joinNewest(std::uint64_t end, Deadline queuedAt) noexcept;
    /// Adds a checkpoint after the newest, making room for it.
    void append(std::uint64_t end, Deadline queuedAt) noexcept;
    /// Forgets the checkpoints the client has acknowledged, and the ring once one is enough.
    void dropAcknowledged(std::uint64_t acknowledged) noexcept;
    [[nodiscard]] Deadline oldestDeadline() const noexcept;
    /// The checkpoint `i` places after the oldest.
    [[nodiscard]] Checkpoint& slot(std::size_t i) noexcept {
        return ring_ ? ring_[(first_ + i) % kCheckpoints] : one_;
    }
    [[nodiscard]] const Checkpoint& slot(std::size_t i) const noexcept {
        return ring_ ? ring_[(first_ + i) % kCheckpoints] : one_;
    }

    /// In one_ while one is enough, in a ring of kCheckpoints on the heap (starting at
    /// first_) while more are needed, that is while a client leaves bytes unacknowledged for
    /// longer than a grain. Thousands of idle clients hold no ring.
    Checkpoint one_;
    std::unique_ptr<Checkpoint[]> ring_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace hubrik::handler
