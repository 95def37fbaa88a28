#include "handler/ClientWriter.h"

#include <sys/socket.h>

#include "console/Console.h"
#include "net/SocketOptions.h"
#include "server/Counters.h"

namespace hubrik::handler {

namespace {
/// Buffers larger than this are given back once empty, so a burst (a newcomer's client list
/// is one) leaves no lasting cost: thousands of idle clients must stay small.
constexpr std::size_t kKeptCapacity = 2 * 1024;

void releaseIfLarge(std::string& buffer) {
    if (buffer.capacity() > kKeptCapacity) {
        std::string().swap(buffer);
    }
}
}  // namespace

std::optional<std::uint64_t> ClientWriter::enqueue(std::string_view line) {
    const std::scoped_lock lock(mutex_);
    if (broken_) {
        return std::nullopt;
    }
    queued_.append(line);
    ++queuedLines_;
    enqueuedBytes_ += line.size();
    return enqueuedBytes_;
}

ClientWriter::FlushResult ClientWriter::flushUpTo(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (writtenBytes_ >= ticket) {
            return FlushResult::kWritten;
        }
        if (broken_) {
            return FlushResult::kBroken;
        }
        if (writing_) {
            turnEnded_.wait(lock);
            continue;
        }
        writing_ = true;
        inFlight_.swap(queued_);
        const std::uint64_t lines = queuedLines_;
        queuedLines_ = 0;
        const int fd = socket_.fd();
        lock.unlock();

        const std::error_code failure = net::sendAll(fd, inFlight_, net::kSendTimeout);
        const std::size_t bytes = inFlight_.size();
        inFlight_.clear();
        releaseIfLarge(inFlight_);

        if (failure) {
            // Still holding the turn, so the descriptor cannot be closed under us.
            counters::add(counters::Counter::kSendFailures);
            console::printLineNow(failureLine_);
        }
        lock.lock();
        writing_ = false;
        turnEnded_.notify_all();
        if (failure) {
            broken_ = true;
            queued_.clear();
            releaseIfLarge(queued_);
            // The owner thread sees its reads end and runs its failure path.
            (void)::shutdown(fd, SHUT_RDWR);
            return FlushResult::kFailedNow;
        }
        writtenBytes_ += bytes;
        counters::add(counters::Counter::kLinesOut, lines);
        counters::add(counters::Counter::kBytesOut, bytes);
    }
}

ClientWriter::FlushResult ClientWriter::flushAll() {
    std::uint64_t ticket = 0;
    {
        const std::scoped_lock lock(mutex_);
        ticket = enqueuedBytes_;
    }
    return flushUpTo(ticket);
}

void ClientWriter::close() noexcept {
    std::unique_lock lock(mutex_);
    broken_ = true;
    queued_.clear();
    releaseIfLarge(queued_);
    if (socket_.isOpen()) {
        // Wakes a writer waiting for the peer to drain, so closing never waits out a timeout.
        (void)::shutdown(socket_.fd(), SHUT_RDWR);
    }
    turnEnded_.wait(lock, [this] { return !writing_; });
    socket_.close();
    turnEnded_.notify_all();
}

}  // namespace hubrik::handler
