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

namespace hubrik::console {

namespace {

/// Blocks per writev: the system's bound on one call.
constexpr std::size_t kMaxBlocksPerWrite = IOV_MAX;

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
bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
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
        const std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    workArrived_.notify_one();
    writer_.join();
}

void BlockWriter::append(std::string_view bytes, std::string_view suffix) {
    std::unique_lock lock(mutex_);
    (void)appendLocked(lock, std::nullopt, bytes, suffix);
}

bool BlockWriter::appendBy(Deadline deadline, std::string_view bytes, std::string_view suffix) {
    std::unique_lock lock(mutex_);
    return appendLocked(lock, deadline, bytes, suffix);
}

bool BlockWriter::appendLocked(std::unique_lock<std::mutex>& lock, Deadline deadline,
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
    if (!waitUntil(spaceFreed_, lock, deadline, [&] { return hasRoomLocked(size); })) {
        return false;
    }
    const std::size_t charge = copyInLocked(bytes) + copyInLocked(suffix);
    countInLocked(size, charge);
    return true;
}

void BlockWriter::appendTaking(std::string& bytes) {
    std::unique_lock lock(mutex_);
    // Half its capacity used at least, so the memory the bound counts is mostly bytes to
    // write; and no larger than a block, so a buffer never takes more of the bound than one.
    if (!writer_.joinable() || bytes.size() < limits_.takeFrom ||
        bytes.capacity() > 2 * bytes.size() || bytes.capacity() > limits_.blockBytes) {
        (void)appendLocked(lock, std::nullopt, bytes, {});
        bytes.clear();
        return;
    }
    const std::size_t charge = bytes.capacity();
    spaceFreed_.wait(lock, [&] { return hasRoomLocked(charge); });
    filled_.emplace_back();
    Block& block = filled_.back();
    block.taken.swap(bytes);
    block.size = block.taken.size();
    block.charge = charge;
    countInLocked(block.size, charge);
    if (!spareTaken_.empty()) {
        bytes.swap(spareTaken_.back());
        spareTaken_.pop_back();
    }
}

void BlockWriter::countInLocked(std::size_t size, std::size_t charge) {
    heldBytes_ += size;
    heldBytesNow_.store(heldBytes_, std::memory_order_relaxed);
    chargedBytes_ += charge;
    peakChargedBytes_ = std::max(peakChargedBytes_, chargedBytes_);
    appendedBytes_ += size;
    if (writerAsleep_) {
        workArrived_.notify_one();
    }
}

void BlockWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = appendedBytes_;
    written_.wait(lock, [&] { return writtenBytes_ >= target; });
}

bool BlockWriter::close(std::string_view lastBytes, Deadline deadline) {
    std::unique_lock lock(mutex_);
    const bool queued = appendLocked(lock, deadline, lastBytes, {});
    closed_ = true;
    if (!queued) {
        return false;
    }
    const std::uint64_t target = appendedBytes_;
    return waitUntil(written_, lock, deadline, [&] { return writtenBytes_ >= target; });
}

std::size_t BlockWriter::peakHeldBytes() {
    const std::scoped_lock lock(mutex_);
    return peakChargedBytes_;
}

std::size_t BlockWriter::copyInLocked(std::string_view bytes) {
    std::size_t charge = 0;
    while (!bytes.empty()) {
        if (filled_.empty() || filled_.back().room(limits_.blockBytes) == 0) {
            filled_.push_back(takeSpareLocked());
        }
        Block& block = filled_.back();
        const std::size_t n = std::min(bytes.size(), block.room(limits_.blockBytes));
        if (block.pooled) {
            std::memcpy(block.pooled.get() + block.size, bytes.data(), n);
            block.charge += n;
            charge += n;
        } else {
            // Within the capacity already counted, so it stays where it is and costs nothing.
            block.taken.append(bytes.data(), n);
        }
        block.size += n;
        bytes.remove_prefix(n);
    }
    return charge;
}

BlockWriter::Block BlockWriter::takeSpareLocked() {
    if (spare_.empty()) {
        Block block;
        block.pooled = std::make_unique_for_overwrite<char[]>(limits_.blockBytes);
        return block;
    }
    Block block = std::move(spare_.back());
    spare_.pop_back();
    return block;
}

void BlockWriter::waitForWork(std::unique_lock<std::mutex>& lock) {
    const auto hasWork = [&] { return !filled_.empty() || stopping_; };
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
    std::vector<std::string>().swap(spareTaken_);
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
        std::size_t charge = 0;
        {
            std::unique_lock lock(mutex_);
            waitForWork(lock);
            if (filled_.empty()) {
                return;  // stopping, and everything is written
            }
            writing.swap(filled_);
        }
        parts.clear();
        for (const Block& block : writing) {
            parts.push_back({const_cast<char*>(block.data()), block.size});
            bytes += block.size;
            charge += block.charge;
        }
        // Bytes the descriptor refuses (closed pipe, full disk) are let go of, so producers
        // never wait on a console nobody reads.
        (void)writeAll(fd_, parts);
        writtenPages.wrote();
        {
            const std::scoped_lock lock(mutex_);
            for (Block& block : writing) {
                block.size = 0;
                block.charge = 0;
                if (block.pooled) {
                    spare_.push_back(std::move(block));
                } else if (spareTaken_.size() < kKeptTakenBuffers) {
                    block.taken.clear();
                    spareTaken_.push_back(std::move(block.taken));
                }
            }
            heldBytes_ -= bytes;
            chargedBytes_ -= charge;
            heldBytesNow_.store(heldBytes_, std::memory_order_relaxed);
            writtenBytes_ += bytes;
        }
        writing.clear();
        spaceFreed_.notify_all();
        written_.notify_all();
    }
}

}  // namespace hubrik::console
