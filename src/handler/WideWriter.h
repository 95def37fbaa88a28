// File: handler/WideWriter.h
// The thread that writes wide broadcasts: a sender broadcasting to more clients than a delivery
// batch holds queues its line for every recipient (console first) and hands the recipients
// here instead of writing to each itself, so it is back to reading its own client at once.
//
// The writer goes round the clients handed to it, taking each one's writing turn (the turn
// every sender takes, so lines leave in the order they were queued and one thread writes at a
// time) and writing everything queued for it in one send. While it goes round, more broadcasts
// join the queues, so the busier the server, the more lines each send carries: the thread
// that writes is not the one that makes the lines, and the sends no longer grow with the
// number of senders. It goes round again at once: resting between rounds so that more lines
// gather per send no longer paid (without the rest, 10,000-client storms took 0.955x the
// time for the same CPU, medians of 14 interleaved pairs of rounds; docs/performance.md,
// 2027-01-02).
//
// A client that does not take its lines keeps its turn with the writer, which waits for it to
// become writable (epoll) while it goes on with the others, until the client's own deadline
// (ClientWriter::takenBy: the send timeout after its oldest unacknowledged byte was queued);
// then the client has failed, with the same line and the same end as when a sender gives up.
// A sender whose direct line meets a client whose turn the writer holds waits for it like for
// any other writer, under its own deadline.
//
// What the writer holds is bounded: bytes of wide lines queued and not yet written or dropped
// count against the process's delivery budget (deliveryBudget(), which shared lines draw on
// too; a line of kSharedFromBytes or more is one shared line for all its recipients, counted
// once), and a sender whose broadcast would exceed it waits until there is room. The writer
// frees room within about a send timeout whatever the clients do, as it drops those that do
// not take their lines.
//
// One per process, started with the first wide broadcast and never stopped: the process ends
// without waiting for it, and it keeps every client it works on alive (a shared handler)
// until it is done with it. close() of a client waits for the turn the writer holds and shuts
// the connection down first, so the writer's wait ends at once.
//
// Synchronisation: mutex_ guards handed_ and asleep_. Everything else belongs to the writer
// thread. The budget has its own lock, a leaf. Lock order: a ClientWriter's lock is never
// held while mutex_ or the budget's lock is taken, nor the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "handler/ByteBudget.h"
#include "handler/SharedLine.h"
#include "platform/Mutex.h"

namespace hubrik {
class CommHandler;
}

namespace hubrik::handler {

class WideWriter {
public:
    /// The process's writer, started on first use; none while it cannot be started (out of
    /// descriptors or threads), and then senders write wide broadcasts themselves. Any thread.
    [[nodiscard]] static WideWriter* instance() noexcept;

    /// Waits until `bytes` more wide bytes fit in the budget, then counts them. A sender calls
    /// this before queueing them, with the line's size times its recipients, holding no room
    /// itself. At 10,000 clients each line of an arrival goes to all of them: the whole budget
    /// is room for about 240 arrivals per client. Any thread.
    void reserve(std::uint64_t bytes) { budget_.take(bytes); }
    /// Gives back reserved bytes that were not queued after all (a recipient had failed).
    void unreserve(std::uint64_t bytes) { budget_.give(bytes); }

    /// Takes over writing to these clients: each must have lines queued with
    /// ClientWriter::enqueueHanded that told the caller to hand it over. Any thread.
    void handOver(std::vector<std::shared_ptr<CommHandler>>& clients);

    WideWriter(const WideWriter&) = delete;
    WideWriter& operator=(const WideWriter&) = delete;

private:
    class Loop;  ///< the writer thread's own state and steps

    WideWriter();
    [[noreturn]] void run();

    ByteBudget& budget_ = deliveryBudget();
    int epoll_ = -1;   ///< the writer's: its wake-up and the clients it waits for
    int wakeUp_ = -1;  ///< eventfd that wakes the writer when clients are handed to it asleep
    platform::Mutex mutex_;
    std::vector<std::shared_ptr<CommHandler>> handed_ GUARDED_BY(mutex_);
    /// The writer waits for wakeUp_ with nothing to do.
    bool asleep_ GUARDED_BY(mutex_) = false;
};

}  // namespace hubrik::handler
