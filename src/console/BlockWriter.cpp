#include "console/BlockWriter.h"

#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "console/WrittenPages.h"
#include "platform/WriteAll.h"

namespace hubrik::console {

namespace {

/// Blocks per writev: the system's bound on one call.
constexpr std::size_t kMaxBlocksPerWrite = IOV_MAX;

/// How long appendNow() lets a descriptor written without a writer thread take a piece.
constexpr std::chrono::milliseconds kNowWait{100};

/// Writes all of `parts`; returns false when the descriptor fails for good.
bool writeAll(int fd, std::vector<iovec>& parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        const int count = static_cast<int>(std::min(parts.size() - first, kMaxBlocksPerWrite));
        const ssize_t written = ::writev(fd, &parts[first], count);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Someone made the descriptor non-blocking: wait instead of dropping.
                pollfd waitFor{fd, POLLOUT, 0};
                (void)::poll(&waitFor, 1, -1);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (left > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

/// Waits on `condition` until `ready` holds or `deadline` passes; whether `ready` holds.
template <typename Ready>
bool waitUntil(platform::ConditionVariable& condition, platform::MutexLock& lock,
               const BlockWriter::Deadline& deadline, Ready ready) {
    if (!deadline) {
        condition.wait(lock, ready);
        return true;
    }
    return condition.wait_until(lock, *deadline, ready);
}

}  // namespace

BlockWriter::BlockWriter(int fd, Limits limits) : fd_(fd), limits_(limits) {
    try {
        writer_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had (out of tasks): append() writes synchronously instead.
    }
}

BlockWriter::~BlockWriter() {
    if (!writer_.joinable()) {
        return;
    }
    {
        const platform::MutexLock lock(mutex_);
        stopping_ = true;
    }
    workArrived_.notify_one();
    writer_.join();
}

void BlockWriter::append(std::string_view bytes, std::string_view suffix) {
    platform::MutexLock lock(mutex_);
    (void)appendLocked(lock, std::nullopt, bytes, suffix);
}

bool BlockWriter::appendBy(Deadline deadline, std::string_view bytes, std::string_view suffix) {
    platform::MutexLock lock(mutex_);
    return appendLocked(lock, deadline, bytes, suffix);
}

bool BlockWriter::appendLocked(platform::MutexLock& lock, Deadline deadline,
                               std::string_view bytes, std::string_view suffix) {
    const std::size_t size = bytes.size() + suffix.size();
    if (!writer_.joinable()) {
        std::vector<iovec> parts{{const_cast<char*>(bytes.data()), bytes.size()},
                                 {const_cast<char*>(suffix.data()), suffix.size()}};
        (void)writeAll(fd_, parts);
        return true;
    }
    // Waiting for the whole size keeps the piece in one run of blocks; an oversized piece
    // still goes in, alone, once everything before it is written.
    if (!waitUntil(spaceFreed_, lock, deadline, [&]() REQUIRES(mutex_) {
            return !closed_ && (heldBytes_ == 0 || heldBytes_ + size <= limits_.bufferBytes);
        })) {
        return false;
    }
    takeInLocked(bytes, suffix);
    return true;
}

bool BlockWriter::appendNow(std::string_view bytes, std::string_view suffix) {
    const platform::MutexLock lock(mutex_);
    if (!writer_.joinable()) {
        // Written here, under the console lock, but never left waiting on the descriptor.
        bool taken = true;
        for (std::string_view part : {bytes, suffix}) {
            while (taken && !part.empty()) {
                const std::string_view chunk = part.substr(0, PIPE_BUF);
                taken = !platform::writeWithin(fd_, chunk, kNowWait);
                part.remove_prefix(chunk.size());
            }
        }
        droppedPieces_ += taken ? 0 : 1;
        return taken;
    }
    if (closed_) {
        ++droppedPieces_;  // the process is ending: nothing can follow the last lines
        return false;
    }
    takeInLocked(bytes, suffix);
    return true;
}

std::uint64_t BlockWriter::droppedPieces() {
    const platform::MutexLock lock(mutex_);
    return droppedPieces_;
}

void BlockWriter::takeInLocked(std::string_view bytes, std::string_view suffix) {
    const std::size_t size = bytes.size() + suffix.size();
    copyInLocked(bytes);
    copyInLocked(suffix);
    heldBytes_ += size;
    heldBytesNow_.store(heldBytes_, std::memory_order_relaxed);
    peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
    appendedBytes_ += size;
    if (writerAsleep_) {
        workArrived_.notify_one();
    }
}

void BlockWriter::flush() {
    platform::MutexLock lock(mutex_);
    const std::uint64_t target = appendedBytes_;
    written_.wait(lock, [&]() REQUIRES(mutex_) { return writtenBytes_ >= target; });
}

bool BlockWriter::close(std::string_view lastBytes, Deadline deadline) {
    platform::MutexLock lock(mutex_);
    const bool queued = appendLocked(lock, deadline, lastBytes, {});
    closed_ = true;
    if (!queued) {
        return false;
    }
    const std::uint64_t target = appendedBytes_;
    return waitUntil(written_, lock, deadline,
                     [&]() REQUIRES(mutex_) { return writtenBytes_ >= target; });
}

std::size_t BlockWriter::peakHeldBytes() {
    const platform::MutexLock lock(mutex_);
    return peakHeldBytes_;
}

void BlockWriter::copyInLocked(std::string_view bytes) {
    while (!bytes.empty()) {
        if (filled_.empty() || filled_.back().size == limits_.blockBytes) {
            filled_.push_back(takeSpareLocked());
        }
        Block& block = filled_.back();
        const std::size_t n = std::min(bytes.size(), limits_.blockBytes - block.size);
        std::memcpy(block.bytes.get() + block.size, bytes.data(), n);
        block.size += n;
        bytes.remove_prefix(n);
    }
}

BlockWriter::Block BlockWriter::takeSpareLocked() {
    if (spare_.empty()) {
        return Block{std::make_unique_for_overwrite<char[]>(limits_.blockBytes), 0};
    }
    Block block = std::move(spare_.back());
    spare_.pop_back();
    return block;
}

void BlockWriter::waitForWork(platform::MutexLock& lock) {
    const auto hasWork = [&]() REQUIRES(mutex_) { return !filled_.empty() || stopping_; };
    // While bytes keep coming the writer gathers them for a moment instead of being woken
    // for each piece: one wake-up per interval, not per line.
    if (workArrived_.wait_for(lock, limits_.gatherInterval, hasWork)) {
        return;
    }
    // Quiet now: a burst's blocks need not stay with an idle server. After the pause the
    // next piece wakes the writer at once.
    if (spare_.size() > limits_.keptIdleBlocks) {
        spare_.resize(limits_.keptIdleBlocks);
        spare_.shrink_to_fit();
    }
    writerAsleep_ = true;
    workArrived_.wait(lock, hasWork);
    writerAsleep_ = false;
}

void BlockWriter::run() {
    (void)pthread_setname_np(pthread_self(), "console");
    WrittenPages writtenPages(fd_);
    std::vector<Block> writing;
    std::vector<iovec> parts;
    for (;;) {
        std::size_t bytes = 0;
        {
            platform::MutexLock lock(mutex_);
            waitForWork(lock);
            if (filled_.empty()) {
                return;  // stopping, and everything is written
            }
            writing.swap(filled_);
        }
        parts.clear();
        for (const Block& block : writing) {
            parts.push_back({block.bytes.get(), block.size});
            bytes += block.size;
        }
        // Bytes the descriptor refuses (closed pipe, full disk) are let go of, so producers
        // never wait on a console nobody reads.
        (void)writeAll(fd_, parts);
        writtenPages.wrote();
        {
            const platform::MutexLock lock(mutex_);
            for (Block& block : writing) {
                block.size = 0;
                spare_.push_back(std::move(block));
            }
            heldBytes_ -= bytes;
            heldBytesNow_.store(heldBytes_, std::memory_order_relaxed);
            writtenBytes_ += bytes;
        }
        writing.clear();
        spaceFreed_.notify_all();
        written_.notify_all();
    }
}

}  // namespace hubrik::console
