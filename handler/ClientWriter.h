// File: handler/ClientWriter.h
// The writing side of one client's connection, shared by every thread that sends to it.
//
// Lines are queued whole and written by one thread at a time, in the order they were queued.
// Whichever thread finds nobody writing takes everything queued so far, its own line and
// other senders' lines alike, and writes it with one send; the others wait until their line is
// written, so no thread returns before its line is on its way, and no thread writes more than
// one batch for others. A write that does not drain within the send timeout breaks the
// connection: the failure is logged once, before the connection is shut down (so the line
// comes before anything the owner thread then logs about its end), queued lines are dropped,
// and later lines are dropped at once: the client is gone and is being announced as such.
//
// Synchronisation: mutex_ guards every field. The socket is written only by the thread that
// holds the writing turn, outside the lock, and closed only when nobody holds it, so no thread
// ever writes to a descriptor number after it was closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/Socket.h"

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

    /// Queues one whole line (with its LF). Returns the ticket to flush up to, or none when the
    /// connection is broken or closed. Any thread.
    [[nodiscard]] std::optional<std::uint64_t> enqueue(std::string_view line);

    /// Returns once everything queued up to `ticket` is written, writing it itself when nobody
    /// else is. Any thread; waits at most about one send timeout.
    [[nodiscard]] FlushResult flushUpTo(std::uint64_t ticket);

    /// flushUpTo for everything queued so far.
    FlushResult flushAll();

    /// Shuts the connection down, waits for a write in progress to give up, and closes the
    /// descriptor. Queued lines are dropped. Owner thread (or the accept loop before the owner
    /// thread started).
    void close() noexcept;

private:
    std::mutex mutex_;
    std::condition_variable turnEnded_;
    std::string queued_;                ///< whole lines waiting for the next writer
    std::uint64_t queuedLines_ = 0;     ///< lines in queued_
    std::uint64_t enqueuedBytes_ = 0;   ///< bytes ever queued: the ticket space
    std::uint64_t writtenBytes_ = 0;    ///< bytes ever written
    bool writing_ = false;              ///< a thread holds the writing turn
    bool broken_ = false;               ///< a write failed or the connection was closed
    std::string inFlight_;              ///< used only by the thread holding the turn
    net::Socket socket_;
    const std::string failureLine_;
};

}  // namespace hubrik::handler
