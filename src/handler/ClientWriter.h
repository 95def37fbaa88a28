// File: handler/ClientWriter.h
// The writing side of one client's connection, shared by every thread that sends to it.
//
// Lines are queued whole and written by one thread at a time, in the order they were queued.
// Short lines are copied into the queue; shared lines (SharedLine: a broadcast's long lines,
// a client list) are queued by reference between them, and written from where they are with
// the copied bytes around them in one vectored send.
// Whichever thread finds nobody writing takes everything queued so far, its own line and
// other senders' lines alike, and writes it with one send; the others wait until their line is
// written, so no thread returns before its line is on its way, and no thread writes more than
// one batch for others. A write that does not drain within the send timeout breaks the
// connection: the failure is logged once, before the connection is shut down (so the line
// comes before anything the owner thread then logs about its end), queued lines are dropped,
// and later lines are dropped at once: the client is gone and is being announced as such.
//
// A line counts as taken only once the client has acknowledged it, not when it fits into the
// kernel's send buffer: a writer that has to wait gives up as soon as a byte queued more than
// the send timeout ago is still unacknowledged. Otherwise a client that reads a little just
// before each deadline would hold every sender for nearly the timeout, line after line, while
// megabytes of old lines sit in its send buffer.
//
// The writer keeps the queue and the writing turn itself; three parts with one job each are
// its members: ackClock_ (AckClock: when the unacknowledged bytes were queued, what the send
// timeout runs on), wide_ (WideAccount: what it owes the wide writer) and mirror_
// (TrafficMirror: the figures the monitor reads). By value, not behind pointers: queueing a
// line touches the writer's first cache lines and nothing else (see the fields).
//
// Synchronisation: two guards.
// - mutex_ guards the queue and the state: queued_, queuedPieces_, hasPieces_, queuedLines_,
//   enqueuedBytes_, writtenBytes_, firstQueuedAt_, writing_ and broken_.
// - The writing turn: the one thread that set writing_ (under mutex_) holds it until it
//   clears it (under mutex_ again). inFlight_, inFlightSent_, inFlightLines_,
//   inFlightStart_, inFlightQueuedAt_, inFlightNoted_ and ackClock_ belong to the turn
//   holder alone, and so are inFlightPieces_, inFlightBytes_ and the piece cursor
//   (inFlightSegment_, inFlightSegmentSent_); it uses them outside the lock; they pass from holder to holder through
//   mutex_ (taking the turn fills the in-flight fields, ending it empties them; the
//   clock's checkpoints outlive turns).
// - socket_ changes once, in close(), under mutex_ and only when nobody holds the turn.
//   Until then its descriptor is read by the turn holder, outside the lock, to write; by the
//   owner thread, through fd(), to read; and under mutex_, to shut it down. So no thread ever
//   writes to a descriptor number after it was closed.
// - wide_ (WideAccount: whether the wide writer has the client, and the bytes of wide lines
//   it owes it) is guarded by mutex_ too; see WideWriter for what it is for.
// - failureLine_ never changes.
// - mirror_ (TrafficMirror) is stored under mutex_ and loaded by traffic() without it.
// - allHeld_ (process-wide) is stored by holdAll() on the hand-over thread and loaded by
//   every writer. While it is set a turn ends as soon as its holder looks (setAside), and
//   none starts; the hand-over thread then reads the queue and ackClock_ under mutex_
//   with no turn held (unsentWhileHeld), which the last turn's end under mutex_ orders.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <vector>

#include "handler/AckClock.h"
#include "handler/SharedLine.h"
#include "handler/TrafficMirror.h"
#include "handler/WideAccount.h"
#include "net/Socket.h"
#include "platform/Mutex.h"

namespace hubrik::handler {

class ClientWriter {
public:
    enum class FlushResult {
        kWritten,    ///< everything up to the ticket was written
        kFailedNow,  ///< this call's write failed and broke the connection
        kBroken,     ///< the connection was broken or closed before the lines were written
    };

    /// `failureLine` is the console line that reports this client's failed write.
    ClientWriter(net::Socket connection, std::string failureLine) noexcept
        : socket_(std::move(connection)), failureLine_(std::move(failureLine)) {}

    ClientWriter(const ClientWriter&) = delete;
    ClientWriter& operator=(const ClientWriter&) = delete;

    /// The descriptor, for the owner thread's reads. Valid until close().
    [[nodiscard]] int fd() const noexcept { return socket_.fd(); }

    /// Queues `lineCount` whole lines (each with its LF). Returns the ticket to flush up to, or
    /// none when the connection is broken or closed. Any thread.
    std::optional<std::uint64_t> enqueue(std::string_view lines, std::uint64_t lineCount);
    /// enqueue for lines the caller gives up: taken without a copy when nothing is queued.
    std::optional<std::uint64_t> enqueue(std::string&& lines, std::uint64_t lineCount);
    /// enqueue for shared lines: queued by reference, never copied. Their room in the budget
    /// goes back when the last queue holding them has written or dropped them. Any thread.
    std::optional<std::uint64_t> enqueueShared(SharedLinePtr lines);

    using Deadline = std::chrono::steady_clock::time_point;

    /// The latest a sender starting now waits for its lines, whether it writes them itself or
    /// waits for another sender's write: a client that does not take them by then has failed,
    /// however its time is split among senders.
    [[nodiscard]] static Deadline sendDeadline() noexcept;

    /// Returns once everything queued up to `ticket` is written, writing it itself when nobody
    /// else is, or once the client has failed; by `deadline` at the latest, when it counts as
    /// failed. Any thread.
    [[nodiscard]] FlushResult flushUpTo(std::uint64_t ticket, Deadline deadline);

    /// flushUpTo for everything queued so far.
    FlushResult flushAll(Deadline deadline);

    // Writing to several clients at once, without waiting on any one of them:
    // startWrite() takes the writing turn and writes what the connection takes now; while it
    // reports kBlocked the caller holds the turn and must call continueWrite() when the
    // descriptor is writable, or abandonWrite() when its deadline has passed.
    // startWrite() writes only when the caller's own lines (up to `ticket`) are not written
    // yet: lines queued after them belong to senders that will come for them themselves, and
    // meanwhile more lines join them, so the recipient gets fewer, fuller sends.
    enum class Progress {
        kDone,     ///< everything this call took is written (or the caller's was already)
        kBlocked,  ///< the caller holds the turn; the connection takes no more for now
        kBusy,     ///< another thread holds the turn: use flushUpTo to wait for it
        kFailed,   ///< the client has failed (now or before)
    };
    [[nodiscard]] Progress startWrite(std::uint64_t ticket);
    [[nodiscard]] Progress continueWrite();
    /// Gives up on a blocked write: the client has failed.
    void abandonWrite();

    /// Whether the connection was broken because the client did not take its lines within
    /// the send timeout (rather than by a failed write). Any thread.
    [[nodiscard]] bool sendTimedOut() const noexcept {
        return timedOut_.load(std::memory_order_relaxed);
    }

    // The wide writer's side (see WideWriter): lines of wide broadcasts are queued here and
    // left to the wide writer, which is told about each client once until it has written
    // them.
    /// enqueue for lines left to the wide writer. Returns whether they were queued, and
    /// whether the caller must hand this client to the wide writer (it is not in its hands
    /// yet).
    struct Handed {
        bool queued = false;
        bool handOver = false;
    };
    [[nodiscard]] Handed enqueueHanded(std::string_view lines, std::uint64_t lineCount);
    /// enqueueHanded for a shared line: queued by reference, and not counted in the handed
    /// bytes, as the line holds its own room in the budget.
    [[nodiscard]] Handed enqueueHandedShared(SharedLinePtr lines);
    /// Asks the processor to fetch what enqueueHanded() touches, for a caller about to queue
    /// a line for thousands of clients: each writer sits in its own corner of a large heap,
    /// and fetching several at once instead of one after the other is most of what queueing
    /// costs. Reads nothing; any thread.
    void prefetchForQueueing() const noexcept {
        __builtin_prefetch(&mutex_, 1);
        __builtin_prefetch(&queued_, 1);
        // The wide account's own line: with it fetched too, storms of 2,000 and 5,000
        // clients took 0.94x and 1.00x the time of the build that kept it in the first two
        // (medians of 6 interleaved rounds, 2027-01-02, noisy).
        __builtin_prefetch(&wide_, 1);
    }
    /// startWrite for everything queued so far, whoever queued it.
    [[nodiscard]] Progress startWriteAll();
    /// Called by the wide writer whenever it is not holding the turn: the handed bytes written
    /// or dropped since the last call, and whether the client stays in its hands (lines are
    /// still queued or being written by another thread). Once it does not, the next wide line
    /// hands it over again.
    struct Settled {
        std::uint64_t bytes = 0;
        bool stillHanded = false;
    };
    [[nodiscard]] Settled settleHanded();
    /// The latest a blocked write may wait: the send timeout after the oldest byte the client
    /// has not acknowledged was queued. Holder of the writing turn only.
    [[nodiscard]] Deadline takenBy() noexcept;

    /// What this connection has carried, for the monitor: each value exact as of a moment
    /// ago, not all from the same moment. Takes no lock. Any thread.
    using Traffic = handler::Traffic;
    [[nodiscard]] Traffic traffic() const noexcept;

    /// Ends the connection for an operator's kick: what is written stays on its way (the
    /// sending side is shut first, so the client reads it before the end), later lines are
    /// dropped without a failure line, and the owner thread sees its reads end and runs its
    /// departure. Nothing when the connection is broken or closed already. Any thread.
    void shutDown() noexcept;

    /// Shuts the connection down, waits for a write in progress to give up, and closes the
    /// descriptor. Queued lines are dropped. Owner thread (or the accept loop before the owner
    /// thread started).
    void close() noexcept;

    // Handing the server over to a new binary (server/Upgrade). While every writer is held,
    // nothing is written and nobody waits for a client: a write in progress puts what it has
    // not sent back at the head of the queue and ends its turn, and a sender's lines count as
    // on their way once queued. What is queued then goes with the client to the new process.
    /// Holds or lets go of every writer in the process. Hand-over thread.
    static void holdAll(bool held) noexcept;
    [[nodiscard]] static bool held() noexcept {
        return allHeld_.load(std::memory_order_acquire);
    }
    /// What is queued and not yet written, a partly written line's remainder first.
    /// The bytes of the stream up to `end` (counted from the connection's first byte) were
    /// queued at `queuedAt` or later: what the send timeout counts from.
    using Pending = AckClock::Checkpoint;
    struct Unsent {
        std::string bytes;
        std::uint64_t lines = 0;  ///< line feeds in bytes
        Deadline queuedAt;        ///< when the oldest of them was queued
        /// When the bytes written and not yet acknowledged were queued, oldest first, so
        /// the send timeout goes on where it was rather than starting again.
        std::vector<Pending> unacknowledged;
    };
    /// A copy of the unsent bytes (they stay queued), or none while a thread still holds the
    /// writing turn. Hand-over thread, while every writer is held.
    [[nodiscard]] std::optional<Unsent> unsentWhileHeld();
    /// In the process that took a client over, before anything else is queued: the lines and
    /// bytes its connection carried before, so the counts go on, and what was not written
    /// yet, queued as it was, the send timeout running from where it was.
    void resumeFrom(std::uint64_t lines, std::uint64_t bytes, const Unsent& unsent);

private:
    /// A shared line in the queue, after the queue's copied bytes up to `inlineEnd`.
    struct Piece {
        std::size_t inlineEnd = 0;
        SharedLinePtr line;
    };

    /// Marks the connection failed, logs it once and shuts it down. The queued shared lines
    /// move to `dropped`, for the caller to let go of once it has released mutex_: their last
    /// holder gives room back to the budget, and frees megabytes. Caller holds mutex_ and the
    /// descriptor is open. `failure` is counted by its reason (std::errc::timed_out: the send
    /// timeout).
    void breakLocked(int fd, std::vector<Piece>& dropped, std::error_code failure)
        REQUIRES(mutex_);
    /// Empties the queue, its shared lines into `dropped` (as breakLocked). Caller holds mutex_.
    void dropQueuedLocked(std::vector<Piece>& dropped) REQUIRES(mutex_);
    /// Queues a shared line. Caller holds mutex_ and has checked broken_.
    void appendSharedLocked(SharedLinePtr lines) REQUIRES(mutex_);
    /// Whether nothing is queued. Caller holds mutex_.
    [[nodiscard]] bool queueEmptyLocked() const noexcept REQUIRES(mutex_) {
        return queued_.empty() && !hasPieces_;
    }
    /// Writes what the connection takes of in-flight bytes that include shared lines, in one
    /// vectored send; the send's result. Caller holds the turn.
    [[nodiscard]] ssize_t sendPieces(int fd);
    /// Segment `k` of the in-flight bytes: even ones are runs of inFlight_, odd ones the
    /// shared lines between them. Caller holds the turn.
    [[nodiscard]] std::string_view inFlightSegment(std::size_t k) const noexcept;
    /// Queues whole lines, taking `owned`'s buffer instead of copying when nothing is queued
    /// (`lines` then views `owned`); a queue that must grow grows to `firstGrowth` bytes at
    /// least. Caller holds mutex_ and has checked broken_.
    void appendLocked(std::string_view lines, std::string* owned, std::uint64_t lineCount,
                      std::size_t firstGrowth) REQUIRES(mutex_);
    /// Takes the turn and everything queued. Caller holds mutex_; nobody holds the turn.
    void takeTurnLocked() REQUIRES(mutex_);
    /// Writes what the connection takes without waiting. Caller holds the turn.
    [[nodiscard]] Progress writeAvailable();
    /// Puts the turn's unsent bytes back at the head of the queue and ends the turn, for a
    /// hold. Caller holds the turn.
    Progress setAside();
    /// Ends the turn, counting what was written or breaking the connection on `failure`.
    Progress endTurn(std::error_code failure) EXCLUDES(mutex_);
    /// Writes the turn's lines, waiting for the connection until `deadline` or takenBy(),
    /// whichever comes first; false when the client failed. Caller holds the turn.
    [[nodiscard]] bool writeUntil(Deadline deadline);
    /// How much of the stream handed to the connection the client has acknowledged; none when
    /// the system cannot tell. Caller holds the turn.
    [[nodiscard]] std::optional<std::uint64_t> acknowledgedBytes() const noexcept;

    // What queueing a line touches comes first and fills two cache lines (the class is
    // aligned to them), and queueing a wide line touches a third, wide_: a broadcast to
    // thousands queues to each of them in turn, and misses on every line it touches.
    alignas(64) platform::Mutex mutex_;
    // Guarded by mutex_:
    bool broken_ GUARDED_BY(mutex_) = false;   ///< a write failed or the connection was closed
    bool writing_ GUARDED_BY(mutex_) = false;  ///< a thread holds the writing turn
    /// queuedPieces_ is not empty: checked instead of it, so queueing a short line touches no
    /// more cache lines than before shared lines were queued.
    bool hasPieces_ GUARDED_BY(mutex_) = false;
    std::uint64_t queuedLines_ GUARDED_BY(mutex_) = 0;    ///< lines in queued_
    std::uint64_t enqueuedBytes_ GUARDED_BY(mutex_) = 0;  ///< bytes ever queued: the ticket space
    std::string queued_ GUARDED_BY(mutex_);  ///< whole lines waiting for the next writer
    std::uint64_t writtenBytes_ GUARDED_BY(mutex_) = 0;  ///< bytes ever written
    /// When the oldest line in queued_ was queued.
    Deadline firstQueuedAt_ GUARDED_BY(mutex_);
    // Copies for lock-free readers: stored under mutex_ (next to the fields they mirror, so
    // a sender touches no extra cache line), loaded without it.
    TrafficMirror mirror_;
    /// What this writer owes the wide writer. In the third cache line, which only queueing a
    /// wide line touches (prefetchForQueueing fetches it too): a line queued to a few clients
    /// touches the first two alone.
    WideAccount wide_ GUARDED_BY(mutex_);
    std::atomic<bool> timedOut_{false};  ///< set under mutex_ with broken_, read without it
    platform::ConditionVariable turnEnded_;  ///< waited on with mutex_
    /// Shared lines among queued_'s, in order.
    std::vector<Piece> queuedPieces_ GUARDED_BY(mutex_);
    // The writing turn's holder alone, outside the lock:
    std::string inFlight_;              ///< the lines being written
    std::size_t inFlightSent_ = 0;      ///< bytes of inFlightBytes_ already written
    std::uint64_t inFlightLines_ = 0;   ///< lines in inFlight_
    std::vector<Piece> inFlightPieces_; ///< shared lines among inFlight_'s, in order
    std::size_t inFlightBytes_ = 0;     ///< inFlight_ and its shared lines together
    std::size_t inFlightSegment_ = 0;   ///< with pieces: the segment the next byte sent is in
    std::size_t inFlightSegmentSent_ = 0;  ///< bytes of that segment sent already
    std::uint64_t inFlightStart_ = 0;   ///< stream offset of inFlight_'s first byte
    Deadline inFlightQueuedAt_;         ///< when inFlight_'s first line was queued
    bool inFlightNoted_ = true;         ///< inFlight_ has its checkpoint
    /// When the bytes not yet acknowledged were queued.
    AckClock ackClock_;
    // Closed under mutex_ with the turn free; read by the turn holder, the owner thread and
    // under mutex_ until then:
    net::Socket socket_;
    const std::string failureLine_;     ///< immutable
    /// Set by holdAll only; read by every writer before it writes or waits.
    static std::atomic<bool> allHeld_;
};

}  // namespace hubrik::handler
