#include "console/WrittenPages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hubrik::console {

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
    lastDropFrom_ = flushedUpTo_;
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
    if (end < droppedUpTo_ || end < flushedUpTo_) {
        // Truncated under us (copy-and-truncate rotation): the log starts again at 0, and
        // what lies before its end now was written since.
        flushedUpTo_ = 0;
        droppedUpTo_ = 0;
        lastDropFrom_ = 0;
    }
    if (end - flushedUpTo_ < kStepBytes) {
        return;
    }
    // Starts the writing and returns; it waits only while the disk's queue is full.
    (void)::sync_file_range(fd_, static_cast<off_t>(flushedUpTo_),
                            static_cast<off_t>(end - flushedUpTo_), SYNC_FILE_RANGE_WRITE);
    flushedUpTo_ = end;
    if (end - droppedUpTo_ >= kKeptBytes + kStepBytes) {
        const std::uint64_t dropTo = end - kKeptBytes;
        // Pages still dirty or being written are kept: dropping never loses a byte. The range
        // asked for last time is asked for once more, for the pages that were still being
        // written then.
        (void)::posix_fadvise(fd_, static_cast<off_t>(lastDropFrom_),
                              static_cast<off_t>(dropTo - lastDropFrom_), POSIX_FADV_DONTNEED);
        lastDropFrom_ = droppedUpTo_;
        droppedUpTo_ = dropTo;
    }
}

}  // namespace hubrik::console
