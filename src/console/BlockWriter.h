// File: console/BlockWriter.h
// Bytes from many threads, written to one descriptor by one thread of its own.
//
// Producers copy their bytes into fixed-size blocks under a short lock and go on; the writer
// thread takes the filled blocks and writes them with one writev, then keeps them for reuse.
// Blocks are never reallocated or grown, so a busy server touches the same memory over and
// over instead of faulting in fresh pages, and a quiet one gives all but a few back.
//
// A producer that gathers its bytes in a buffer of its own (a thread's batch of console lines)
// may hand a large one over whole instead (appendTaking): the buffer joins the blocks as it is,
// and the producer gets back one the writer has finished with. On a busy server that saves
// copying every byte of the log once more, and holding the lock while copying.
//
// Guarantees: the bytes of one append() are written contiguously, never mixed with another's;
// appends of one thread are written in their order; at most `bufferBytes` of memory hold bytes
// not yet written (a taken buffer counts with all its capacity; a producer whose bytes do not
// fit waits for the writer; it never drops them; an append larger than the whole buffer goes
// in alone once the buffer is empty); close() writes everything appended before it.
//
// Synchronisation: mutex_ guards every field below it. The descriptor is written only by the
// writer thread (or, when no thread could be started, by the appending thread under mutex_).
// The lock is never held across a write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hubrik::console {

class BlockWriter {
public:
    /// When a wait gives up; none: never.
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    struct Limits {
        std::size_t bufferBytes = 4 * 1024 * 1024;  ///< held at most before producers wait
        std::size_t blockBytes = 64 * 1024;
        std::size_t keptIdleBlocks = 1;  ///< spare blocks kept while nothing is written
        /// appendTaking() takes a buffer whole from this size on, when at least half of its
        /// capacity is used and that capacity is no larger than a block; others are copied.
        std::size_t takeFrom = 4 * 1024;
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

    /// Queues `bytes` like append(). A buffer worth it is taken whole, not copied, and `bytes`
    /// gets a buffer the writer is done with in exchange, or none; either way `bytes` is empty
    /// on return. Any thread.
    void appendTaking(std::string& bytes);

    /// Waits until everything appended before the call is written (or given up on: a
    /// descriptor that fails loses the bytes). Any thread.
    void flush();

    /// Queues `lastBytes` and waits until they and everything before are written; appends
    /// after it wait forever, so nothing can follow. With a deadline it gives up waiting then,
    /// and returns false: some bytes are still unwritten (the descriptor does not drain). Any
    /// thread.
    bool close(std::string_view lastBytes, Deadline deadline = std::nullopt);

    /// The most memory ever held at once for bytes not yet written, for tests of the bound.
    [[nodiscard]] std::size_t peakHeldBytes();

    /// Bytes appended and not yet written, as of a moment ago; takes no lock. Any thread.
    [[nodiscard]] std::size_t heldBytesNow() const noexcept {
        return heldBytesNow_.load(std::memory_order_relaxed);
    }

private:
    /// One of the writer's own blocks (`pooled`, blockBytes long), or a producer's buffer
    /// taken whole (`taken`, whose spare capacity later pieces may fill).
    struct Block {
        std::unique_ptr<char[]> pooled;
        std::string taken;
        std::size_t size = 0;    ///< bytes in it
        std::size_t charge = 0;  ///< the memory it counts for against the bound

        [[nodiscard]] const char* data() const noexcept {
            return pooled ? pooled.get() : taken.data();
        }
        [[nodiscard]] std::size_t room(std::size_t blockBytes) const noexcept {
            return (pooled ? blockBytes : taken.capacity()) - size;
        }
    };
    /// Taken buffers kept for producers once written, at most; none while nothing is written.
    static constexpr std::size_t kKeptTakenBuffers = 64;

    bool appendLocked(std::unique_lock<std::mutex>& lock, Deadline deadline,
                      std::string_view bytes, std::string_view suffix);
    /// Copies `bytes` behind those held; returns the memory they add to the charge.
    [[nodiscard]] std::size_t copyInLocked(std::string_view bytes);
    /// Counts a piece of `size` bytes, adding `charge` to the memory held.
    void countInLocked(std::size_t size, std::size_t charge);
    [[nodiscard]] bool hasRoomLocked(std::size_t charge) const noexcept {
        return !closed_ && (chargedBytes_ == 0 || chargedBytes_ + charge <= limits_.bufferBytes);
    }
    [[nodiscard]] Block takeSpareLocked();
    void waitForWork(std::unique_lock<std::mutex>& lock);
    void run();

    const int fd_;
    const Limits limits_;

    std::mutex mutex_;  ///< a leaf lock
    std::condition_variable workArrived_;
    std::condition_variable spaceFreed_;
    std::condition_variable written_;
    std::vector<Block> filled_;          ///< blocks waiting for the writer, in order
    std::vector<Block> spare_;           ///< empty blocks for reuse
    std::vector<std::string> spareTaken_;  ///< empty taken buffers, for producers
    std::size_t heldBytes_ = 0;          ///< bytes appended and not yet written
    std::size_t chargedBytes_ = 0;       ///< the memory that holds them: the bound's measure
    std::size_t peakChargedBytes_ = 0;
    /// heldBytes_ for readers that must not wait for the lock: stored under it, read without.
    std::atomic<std::size_t> heldBytesNow_{0};
    std::uint64_t appendedBytes_ = 0;    ///< bytes ever appended
    std::uint64_t writtenBytes_ = 0;     ///< bytes ever written (or given up on)
    bool writerAsleep_ = false;          ///< waits to be woken, not for its interval
    bool closed_ = false;                ///< close() took the last bytes
    bool stopping_ = false;              ///< the destructor asks the writer to end
    std::thread writer_;                 ///< not running: appends write synchronously
};

}  // namespace hubrik::console
