// File: handler/TrafficMirror.h
// The figures the monitor reads of one connection's writing side: copies of what the writer
// counts under its lock, kept where a reader takes no lock.
//
// Synchronisation: stored only by the writer, under its lock (so one store after another,
// never an atomic add: a load and a store); loaded by any thread without a lock, each value
// exact as of a moment ago, not all from the same moment.
#pragma once

#include <atomic>
#include <cstdint>

namespace hubrik::handler {

/// What a connection has carried.
struct Traffic {
    std::uint64_t linesOut = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t queuedBytes = 0;  ///< queued or being written, not yet sent
};

class TrafficMirror {
public:
    /// Bytes queued or being written, not yet sent.
    void queued(std::uint64_t notYetSent) noexcept {
        queuedBytes_.store(notYetSent, std::memory_order_relaxed);
    }
    /// `lines` more were written, the stream's first `written` bytes in all, and
    /// `notYetSent` bytes are left.
    void wrote(std::uint64_t lines, std::uint64_t written, std::uint64_t notYetSent) noexcept {
        linesOut_.store(linesOut_.load(std::memory_order_relaxed) + lines,
                        std::memory_order_relaxed);
        bytesOut_.store(written, std::memory_order_relaxed);
        queued(notYetSent);
    }
    /// Goes on from counts carried over from another process.
    void resume(std::uint64_t lines, std::uint64_t bytes) noexcept {
        linesOut_.store(lines, std::memory_order_relaxed);
        bytesOut_.store(bytes, std::memory_order_relaxed);
    }
    /// Any thread, without a lock.
    [[nodiscard]] Traffic read() const noexcept {
        return {linesOut_.load(std::memory_order_relaxed),
                bytesOut_.load(std::memory_order_relaxed),
                queuedBytes_.load(std::memory_order_relaxed)};
    }

private:
    // queuedBytes_ first: every line queued stores it, and it lies in the writer's queueing
    // cache lines (see ClientWriter).
    std::atomic<std::uint64_t> queuedBytes_{0};
    std::atomic<std::uint64_t> linesOut_{0};
    std::atomic<std::uint64_t> bytesOut_{0};
};

}  // namespace hubrik::handler
