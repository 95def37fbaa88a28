// File: console/WrittenPages.h
// Lets the system drop the page cache of a log file once the log has moved well past it.
//
// The console writes every delivery: on a busy server that is hundreds of MB a second into
// the same file, nearly all of it never read again. Left alone, every page of it stays in the
// page cache until memory runs short, crowding out what the machine does read, and every new
// page is a fresh allocation; on a virtual machine that hands freed memory back to its host,
// each fresh page costs a fault on the host as well, which made writing the log the largest
// cost of a busy server. So, for a regular file only: each time the log has grown by a step,
// the system is asked to start writing it to disk up to a step short of the end, and to drop
// the pages that lie more than kKeptBytes behind the end, which by then are written. The next
// pages of the log reuse the memory just freed. Nothing waits for the disk: a page not written
// yet is not dropped, and stays cached as it would without this.
//
// The end is read from the descriptor's offset after each write, so a log opened for
// appending, shared with another writer, or truncated under the server (copy-and-truncate
// rotation) is followed as it is.
//
// The two requests are made by a thread of its own ("log-pages"), started with the first
// of them: they cost the console's writer a fifth of its time, and that one thread is what
// every console byte goes through, so on several cores it was what bounded the whole server
// (docs/performance.md: 25 pairs from each of four generators, the server on four cores, the
// console to a file: 7.1 to 8.0 M messages/s with them on the writer, 9.3 to 10.5 M with them
// on their own thread). When no thread can be started they are made where they are asked for.
//
// Synchronisation: wrote() and the fields under "the owner's" are the owner thread's (the
// console's writer); mutex_ guards the queue of requests, busy_ and stopping_, between the
// owner and the helper thread, and is never held across a system call on the file.
#pragma once

#include <cstdint>
#include <deque>
#include <thread>

#include "platform/Mutex.h"

namespace hubrik::console {

class WrittenPages {
public:
    /// The log grows by this much between two requests.
    static constexpr std::uint64_t kStepBytes = 8 * 1024 * 1024;
    /// The end of the log this long stays cached, for whoever follows it (`tail -f`).
    static constexpr std::uint64_t kKeptBytes = 32 * 1024 * 1024;

    /// Does nothing unless `fd` is a regular file.
    explicit WrittenPages(int fd) noexcept;

    /// Called after each write to the descriptor. Never waits for the disk nor the helper.
    void wrote() noexcept;

    /// Waits until every request asked for so far is made and has returned; for tests.
    void settle();

    /// Makes the requests still queued, then stops the helper thread.
    ~WrittenPages();
    WrittenPages(const WrittenPages&) = delete;
    WrittenPages& operator=(const WrittenPages&) = delete;

private:
    /// Start the writing of [flushFrom, flushTo) to disk, then drop [dropFrom, dropTo).
    struct Request {
        std::uint64_t flushFrom = 0;
        std::uint64_t flushTo = 0;
        std::uint64_t dropFrom = 0;
        std::uint64_t dropTo = 0;  ///< dropFrom when nothing is to be dropped
    };

    void ask(const Request& request) noexcept EXCLUDES(mutex_);
    void make(const Request& request) const noexcept;
    void run();

    platform::Mutex mutex_;
    platform::ConditionVariable changed_;  ///< waited on with mutex_
    /// Guarded by mutex_. Requests for ranges that follow on from the last one queued are
    /// merged into it, so the queue stays short however long the disk holds the helper up.
    std::deque<Request> requests_ GUARDED_BY(mutex_);
    bool busy_ GUARDED_BY(mutex_) = false;  ///< the helper is making a request
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread helper_;     ///< the owner's: started with the first request

    // The owner's:
    const int fd_;
    bool active_ = false;
    std::uint64_t flushedUpTo_ = 0;  ///< writing to disk requested up to here
    std::uint64_t droppedUpTo_ = 0;  ///< dropping requested up to here
};

}  // namespace hubrik::console
