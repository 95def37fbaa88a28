#include "console/WrittenPages.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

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
    Request request;
    request.flushFrom = flushedUpTo_;
    request.flushTo = end - kStepBytes;
    flushedUpTo_ = request.flushTo;
    if (end - droppedUpTo_ >= kKeptBytes + kStepBytes) {
        // On a page boundary: the system drops only whole pages of a range, and the page
        // across its end would be left out of this request and the next.
        request.dropFrom = droppedUpTo_;
        request.dropTo = (end - kKeptBytes) & ~(kPageAlign - 1);
        droppedUpTo_ = request.dropTo;
    }
    ask(request);
}

void WrittenPages::ask(const Request& request) noexcept {
    if (!helper_.joinable()) {
        try {
            helper_ = std::thread([this] { run(); });
        } catch (...) {
            make(request);  // no thread to be had: the writer makes them itself, as it can
            return;
        }
    }
    bool queued = true;
    {
        const platform::MutexLock lock(mutex_);
        Request* const last = requests_.empty() ? nullptr : &requests_.back();
        if (last != nullptr && last->flushTo == request.flushFrom &&
            (request.dropTo == request.dropFrom || last->dropTo == request.dropFrom ||
             last->dropTo == last->dropFrom)) {
            last->flushTo = request.flushTo;
            if (request.dropTo != request.dropFrom) {
                if (last->dropTo == last->dropFrom) {
                    last->dropFrom = request.dropFrom;
                }
                last->dropTo = request.dropTo;
            }
        } else {
            try {
                requests_.push_back(request);
            } catch (const std::bad_alloc&) {
                queued = false;
            }
        }
    }
    if (!queued) {
        // No memory for one more entry: made here, out of turn, which is harmless (a page
        // not yet written is simply not dropped).
        make(request);
        return;
    }
    changed_.notify_all();
}

void WrittenPages::make(const Request& request) const noexcept {
    // Starts the writing and returns; it waits only while the disk's queue is full.
    (void)::sync_file_range(fd_, static_cast<off_t>(request.flushFrom),
                            static_cast<off_t>(request.flushTo - request.flushFrom),
                            SYNC_FILE_RANGE_WRITE);
    if (request.dropTo != request.dropFrom) {
        // Written to disk by now (asked for two steps ago or more), unless the disk is slow:
        // pages still dirty or being written are kept, so dropping never loses a byte, and
        // they stay cached as they would without this. They are not asked for again: a page
        // the system cannot drop makes it stop every processor to look for it.
        (void)::posix_fadvise(fd_, static_cast<off_t>(request.dropFrom),
                              static_cast<off_t>(request.dropTo - request.dropFrom),
                              POSIX_FADV_DONTNEED);
    }
}

void WrittenPages::run() {
    (void)pthread_setname_np(pthread_self(), "log-pages");
    platform::MutexLock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&]() REQUIRES(mutex_) { return stopping_ || !requests_.empty(); });
        if (requests_.empty()) {
            return;  // stopping, and every request is made
        }
        const Request request = requests_.front();
        requests_.pop_front();
        busy_ = true;
        lock.unlock();
        make(request);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void WrittenPages::settle() {
    platform::MutexLock lock(mutex_);
    changed_.wait(lock, [&]() REQUIRES(mutex_) { return requests_.empty() && !busy_; });
}

WrittenPages::~WrittenPages() {
    if (!helper_.joinable()) {
        return;
    }
    {
        const platform::MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    helper_.join();
}

}  // namespace hubrik::console
