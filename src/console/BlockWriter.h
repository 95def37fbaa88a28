// File: console/BlockWriter.h
// Bytes from many threads, written to one descriptor by one thread of its own.
//
// Producers copy their bytes into fixed-size blocks under a short lock and go on; the writer
// thread takes the filled blocks and writes them with one writev, then keeps them for reuse.
// Blocks are never reallocated or grown, so a busy server touches the same memory over and
// over instead of faulting in fresh pages, and a quiet one gives all but a few back.
//
// Guarantees: the bytes of one append() are written contiguously, never mixed with another's;
// appends of one thread are written in their order; at most `bufferBytes` are held (a producer
// whose bytes do not fit waits for the writer; it never drops them; an append larger than the
// whole buffer goes in alone once the buffer is empty), apart from what appendNow() takes
// beyond it; close() writes everything appended before it.
//
// Synchronisation: mutex_ guards every field below it. The descriptor is written only by the
// writer thread (or, when no thread could be started, by the appending thread under mutex_).
// The lock is never held across a write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace hubrik::console {

class BlockWriter {
public:
    /// When a wait gives up; none: never.
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    struct Limits {
        std::size_t bufferBytes = 4 * 1024 * 1024;  ///< held at most before producers wait
        std::size_t blockBytes = 64 * 1024;
        std::size_t keptIdleBlocks = 1;  ///< spare blocks kept while nothing is written
        /// How long the writer lets bytes gather while they keep coming; the most they wait.
        std::chrono::microseconds gatherInterval{2000};
    };

    BlockWriter(int fd, Limits limits);
    explicit BlockWriter(int fd) : BlockWriter(fd, Limits{}) {}
    /// Writes everything appended so far and stops the writer thread.
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    /// Queues `bytes`, then `suffix` right behind them, as one piece. Any thread.
    void append(std::string_view bytes, std::string_view suffix = {});
    /// The same, giving up at `deadline` when the buffer has no room for the piece by then;
    /// false when it gave up (the piece is dropped).
    [[nodiscard]] bool appendBy(Deadline deadline, std::string_view bytes,
                                std::string_view suffix = {});

    /// The same, never waiting for room: the piece goes in at once, beyond the bound if the
    /// buffer is full. For a producer that holds a lock others wait for while it prints, so a
    /// stalled descriptor cannot hold them all; such producers bound what they append this
    /// way themselves. False (the piece is dropped, and counted) only after close(), or when
    /// there is no writer thread and the descriptor has no room within a moment.
    bool appendNow(std::string_view bytes, std::string_view suffix = {});

    /// Pieces appendNow() dropped. Any thread.
    [[nodiscard]] std::uint64_t droppedPieces();

    /// Waits until everything appended before the call is written (or given up on: a
    /// descriptor that fails loses the bytes). Any thread.
    void flush();

    /// Queues `lastBytes` and waits until they and everything before are written; appends
    /// after it wait forever, so nothing can follow. With a deadline it gives up waiting then,
    /// and returns false: some bytes are still unwritten (the descriptor does not drain). Any
    /// thread.
    bool close(std::string_view lastBytes, Deadline deadline = std::nullopt);

    /// The most bytes ever held at once, for tests of the bound.
    [[nodiscard]] std::size_t peakHeldBytes();

    /// Bytes appended and not yet written, as of a moment ago; takes no lock. Any thread.
    [[nodiscard]] std::size_t heldBytesNow() const noexcept {
        return heldBytesNow_.load(std::memory_order_relaxed);
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    bool appendLocked(platform::MutexLock& lock, Deadline deadline, std::string_view bytes,
                      std::string_view suffix) REQUIRES(mutex_);
    void copyInLocked(std::string_view bytes) REQUIRES(mutex_);
    void takeInLocked(std::string_view bytes, std::string_view suffix) REQUIRES(mutex_);
    [[nodiscard]] Block takeSpareLocked() REQUIRES(mutex_);
    void waitForWork(platform::MutexLock& lock) REQUIRES(mutex_);
    void run();

    const int fd_;
    const Limits limits_;

    platform::Mutex mutex_;  ///< a leaf lock
    platform::ConditionVariable workArrived_;
    platform::ConditionVariable spaceFreed_;
    platform::ConditionVariable written_;
    /// Blocks waiting for the writer, in order.
    std::vector<Block> filled_ GUARDED_BY(mutex_);
    std::vector<Block> spare_ GUARDED_BY(mutex_);         ///< empty blocks for reuse
    std::size_t heldBytes_ GUARDED_BY(mutex_) = 0;        ///< bytes appended and not yet written
    std::size_t peakHeldBytes_ GUARDED_BY(mutex_) = 0;
    /// heldBytes_ for readers that must not wait for the lock: stored under it, read without.
    std::atomic<std::size_t> heldBytesNow_{0};
    std::uint64_t appendedBytes_ GUARDED_BY(mutex_) = 0;  ///< bytes ever appended
    /// Bytes ever written (or given up on).
    std::uint64_t writtenBytes_ GUARDED_BY(mutex_) = 0;
    std::uint64_t droppedPieces_ GUARDED_BY(mutex_) = 0;  ///< pieces appendNow() could not take
    bool writerAsleep_ GUARDED_BY(mutex_) = false;  ///< waits to be woken, not for its interval
    bool closed_ GUARDED_BY(mutex_) = false;        ///< close() took the last bytes
    bool stopping_ GUARDED_BY(mutex_) = false;      ///< the destructor asks the writer to end
    std::thread writer_;                 ///< not running: appends write synchronously
};

}  // namespace hubrik::console
