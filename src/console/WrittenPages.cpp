#include "console/WrittenPages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hubrik::console {

namespace {
/// A multiple of every page size the system may use.
constexpr std::uint64_t kPageAlign = 64 * 1024;
}  // namespace

WrittenPages::WrittenPages(int fd) noexcept : fd_(fd) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    if (start < 0) {
        return;
    }
    active_ = true;
    // What the file held before the server started is not the server's to drop.
    flushedUpTo_ = static_cast<std::uint64_t>(start);
    droppedUpTo_ = flushedUpTo_;
}

void WrittenPages::wrote() noexcept {
    if (!active_) {
        return;
    }
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) {
        active_ = false;
        return;
    }
    const auto end = static_cast<std::uint64_t>(offset);
    if (end < flushedUpTo_) {
        // Truncated under us (copy-and-truncate rotation): the log starts again at 0, and
        // what lies before its end now was written since.
        flushedUpTo_ = 0;
        droppedUpTo_ = 0;
    }
    // The step just written is left alone: the console is still appending to its last page,
    // and a page being written to disk may hold up the next write to it.
    if (end - flushedUpTo_ < 2 * kStepBytes) {
        return;
    }
    const std::uint64_t flushTo = end - kStepBytes;
    // Starts the writing and returns; it waits only while the disk's queue is full.
    (void)::sync_file_range(fd_, static_cast<off_t>(flushedUpTo_),
                            static_cast<off_t>(flushTo - flushedUpTo_), SYNC_FILE_RANGE_WRITE);
    flushedUpTo_ = flushTo;
    if (end - droppedUpTo_ >= kKeptBytes + kStepBytes) {
        // On a page boundary: the system drops only whole pages of a range, and the page
        // across its end would be left out of this request and the next.
        const std::uint64_t dropTo = (end - kKeptBytes) & ~(kPageAlign - 1);
        // Written to disk by now (asked for two steps ago or more), unless the disk is slow:
        // pages still dirty or being written are kept, so dropping never loses a byte, and
        // they stay cached as they would without this. They are not asked for again: a page
        // the system cannot drop makes it stop every processor to look for it.
        (void)::posix_fadvise(fd_, static_cast<off_t>(droppedUpTo_),
                              static_cast<off_t>(dropTo - droppedUpTo_), POSIX_FADV_DONTNEED);
        droppedUpTo_ = dropTo;
    }
}

}  // namespace hubrik::console
