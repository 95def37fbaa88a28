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
// Synchronisation: none; one thread (the console's writer) owns an instance.
#pragma once

#include <cstdint>

namespace hubrik::console {

class WrittenPages {
public:
    /// The log grows by this much between two requests.
    static constexpr std::uint64_t kStepBytes = 8 * 1024 * 1024;
    /// The end of the log this long stays cached, for whoever follows it (`tail -f`).
    static constexpr std::uint64_t kKeptBytes = 32 * 1024 * 1024;

    /// Does nothing unless `fd` is a regular file.
    explicit WrittenPages(int fd) noexcept;

    /// Called after each write to the descriptor.
    void wrote() noexcept;

private:
    const int fd_;
    bool active_ = false;
    std::uint64_t flushedUpTo_ = 0;  ///< writing to disk requested up to here
    std::uint64_t droppedUpTo_ = 0;  ///< dropping requested up to here
};

}  // namespace hubrik::console
