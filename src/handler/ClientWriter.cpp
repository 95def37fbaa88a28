#include "handler/ClientWriter.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "console/Console.h"
#include "handler/WritableWait.h"
#include "net/SocketOptions.h"
#include "platform/Memory.h"
#include "stats/Counters.h"

namespace hubrik::handler {

std::atomic<bool> ClientWriter::allHeld_{false};

namespace {
/// Buffers larger than this are given back once empty, so a burst (a newcomer's client list
/// is one) leaves no lasting cost: thousands of idle clients must stay small.
constexpr std::size_t kKeptCapacity = 2 * 1024;

/// The least a queue grows to once its first lines no longer fit: above the sizes a thread's
/// allocator cache would serve, so growing costs one or two allocations, not ten.
constexpr std::size_t kFirstGrowth = 4 * 1024;

/// Shared lines one vectored send takes at most (with the copied runs between them): each is
/// 4 KiB or more, so 16 fill a socket buffer. The iovecs live on the sending thread's stack,
/// whose touched pages every idle client keeps: with 64 (2 KiB of iovecs), together with the
/// registry's frame below, a client's thread touched a third stack page (15.0 to 15.4 KiB per
/// idle client at 2,000, against 11.2 to 11.9 with both made smaller).
constexpr std::size_t kSegmentsPerSend = 16;
/// Piece lists longer than this are given back once empty, like large buffers.
constexpr std::size_t kKeptPieces = 16;
}  // namespace

void ClientWriter::appendLocked(std::string_view lines, std::string* owned,
                                std::uint64_t lineCount, std::size_t firstGrowth) {
    if (const std::size_t needed = queued_.size() + lines.size(); needed > queued_.capacity() &&
                                                                  owned == nullptr) {
        // Straight to a useful size (firstGrowth at least): a busy recipient's queue would
        // otherwise climb through every small size on its way, one allocation and copy each,
        // after every turn that gave a large buffer back.
        queued_.reserve(std::max({needed, 2 * queued_.capacity(), firstGrowth}));
    }
    if (queued_.empty()) {
        if (!hasPieces_) {
            firstQueuedAt_ = std::chrono::steady_clock::now();
        }
        if (owned != nullptr) {
            queued_.swap(*owned);  // lines' bytes now live in queued_
        } else {
            queued_.append(lines);
        }
    } else {
        queued_.append(lines);
    }
    queuedLines_ += lineCount;
    enqueuedBytes_ += lines.size();
    mirror_.queued(enqueuedBytes_ - writtenBytes_);
}

std::optional<std::uint64_t> ClientWriter::enqueue(std::string_view lines,
                                                   std::uint64_t lineCount) {
    const platform::MutexLock lock(mutex_);
    if (broken_) {
        return std::nullopt;
    }
    appendLocked(lines, nullptr, lineCount, kFirstGrowth);
    return enqueuedBytes_;
}

std::optional<std::uint64_t> ClientWriter::enqueue(std::string&& lines,
                                                   std::uint64_t lineCount) {
    const platform::MutexLock lock(mutex_);
    if (broken_) {
        return std::nullopt;
    }
    appendLocked(lines, &lines, lineCount, kFirstGrowth);
    return enqueuedBytes_;
}

void ClientWriter::appendSharedLocked(SharedLinePtr lines) {
    if (queueEmptyLocked()) {
        firstQueuedAt_ = std::chrono::steady_clock::now();
    }
    queuedLines_ += lines->lineCount();
    enqueuedBytes_ += lines->size();
    queuedPieces_.push_back({queued_.size(), std::move(lines)});
    hasPieces_ = true;
    mirror_.queued(enqueuedBytes_ - writtenBytes_);
}

std::optional<std::uint64_t> ClientWriter::enqueueShared(SharedLinePtr lines) {
    const platform::MutexLock lock(mutex_);
    if (broken_) {
        return std::nullopt;  // let go of by the caller, outside the lock
    }
    appendSharedLocked(std::move(lines));
    return enqueuedBytes_;
}

ClientWriter::Handed ClientWriter::enqueueHandedShared(SharedLinePtr lines) {
    const platform::MutexLock lock(mutex_);
    if (broken_) {
        return {};
    }
    appendSharedLocked(std::move(lines));
    return {true, wide_.queued(0)};
}

ClientWriter::FlushResult ClientWriter::flushUpTo(std::uint64_t ticket, Deadline deadline) {
    std::vector<Piece> dropped;  // let go of after the lock
    platform::MutexLock lock(mutex_);
    for (;;) {
        if (writtenBytes_ >= ticket) {
            return FlushResult::kWritten;
        }
        if (broken_) {
            return FlushResult::kBroken;
        }
        if (held() && !writing_) {
            return FlushResult::kWritten;  // queued: it goes with the client
        }
        if (writing_) {
            if (turnEnded_.wait_until(lock, deadline) == std::cv_status::timeout && writing_ &&
                !broken_ && writtenBytes_ < ticket) {
                // The descriptor is still open: the writer holding the turn keeps close() out.
                breakLocked(socket_.fd(), dropped, std::make_error_code(std::errc::timed_out));
                return FlushResult::kFailedNow;
            }
            continue;
        }
        takeTurnLocked();
        lock.unlock();
        if (!writeUntil(deadline)) {
            return FlushResult::kFailedNow;
        }
        lock.lock();
    }
}

ClientWriter::Progress ClientWriter::startWrite(std::uint64_t ticket) {
    {
        const platform::MutexLock lock(mutex_);
        if (broken_) {
            return Progress::kFailed;
        }
        if (writtenBytes_ >= ticket || held()) {
            return Progress::kDone;
        }
        if (writing_) {
            return Progress::kBusy;
        }
        takeTurnLocked();
    }
    return writeAvailable();
}

ClientWriter::Progress ClientWriter::continueWrite() { return writeAvailable(); }

ClientWriter::Handed ClientWriter::enqueueHanded(std::string_view lines,
                                                 std::uint64_t lineCount) {
    const platform::MutexLock lock(mutex_);
    if (broken_) {
        return {};
    }
    // No first growth: a wide broadcast queues a short line for each of thousands of
    // clients, and the wide writer frees each queue once written. A 4 KiB buffer for each
    // would leave a dirty page per client in the heap after every such broadcast (4 KiB a
    // client after a rush of arrivals, until the next heap walk); the writer's rounds gather
    // lines in fewer, larger steps anyway.
    appendLocked(lines, nullptr, lineCount, 0);
    return {true, wide_.queued(lines.size())};
}

ClientWriter::Progress ClientWriter::startWriteAll() {
    {
        const platform::MutexLock lock(mutex_);
        if (broken_) {
            return Progress::kFailed;
        }
        if (writing_ || held()) {
            return Progress::kBusy;
        }
        if (queueEmptyLocked()) {
            return Progress::kDone;
        }
        takeTurnLocked();
    }
    return writeAvailable();
}

ClientWriter::Settled ClientWriter::settleHanded() {
    const platform::MutexLock lock(mutex_);
    Settled settled;
    settled.stillHanded = writing_ || !queueEmptyLocked();
    settled.bytes = wide_.settle(settled.stillHanded);
    if (!settled.stillHanded) {
        // Everything is written and nobody holds the turn: the buffers the burst grew (up to
        // kKeptCapacity each, as the writer's rounds gather lines) go, or thousands of
        // clients keep them while they idle. The next wide line takes a small one.
        platform::letGo(queued_);
        platform::letGo(inFlight_);
        platform::letGo(queuedPieces_);
        platform::letGo(inFlightPieces_);
    }
    return settled;
}

void ClientWriter::abandonWrite() { (void)endTurn(std::make_error_code(std::errc::timed_out)); }

bool ClientWriter::writeUntil(Deadline deadline) {
    const Progress progress = writeAvailable();
    if (progress != Progress::kBlocked) {
        return progress == Progress::kDone;
    }
    std::vector<ClientWriter*> blocked{this};
    return writeWhenWritable(blocked, deadline) == 0;
}

std::optional<std::uint64_t> ClientWriter::acknowledgedBytes() const noexcept {
    int unacknowledged = 0;
    if (::ioctl(socket_.fd(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
        return std::nullopt;
    }
    const std::uint64_t handed = inFlightStart_ + inFlightSent_;
    return handed - std::min(handed, static_cast<std::uint64_t>(unacknowledged));
}

ClientWriter::Deadline ClientWriter::takenBy() noexcept {
    return ackClock_.takenBy([this] { return acknowledgedBytes(); });
}

void ClientWriter::takeTurnLocked() {
    writing_ = true;
    inFlight_.swap(queued_);
    inFlightBytes_ = inFlight_.size();
    if (hasPieces_) {
        inFlightPieces_.swap(queuedPieces_);
        hasPieces_ = false;
        for (const Piece& piece : inFlightPieces_) {
            inFlightBytes_ += piece.line->size();
        }
        inFlightSegment_ = 0;
        inFlightSegmentSent_ = 0;
    }
    inFlightSent_ = 0;
    inFlightStart_ = writtenBytes_;
    inFlightLines_ = queuedLines_;
    queuedLines_ = 0;
    wide_.turnTaken();
    // Noted by the first write, outside the lock: noting may ask the system about the
    // connection.
    inFlightQueuedAt_ = firstQueuedAt_;
    inFlightNoted_ = inFlightBytes_ == 0;
}

std::string_view ClientWriter::inFlightSegment(std::size_t k) const noexcept {
    const std::size_t run = k / 2;
    if (k % 2 == 1) {
        return inFlightPieces_[run].line->bytes();
    }
    const std::size_t from = run == 0 ? 0 : inFlightPieces_[run - 1].inlineEnd;
    const std::size_t to =
        run < inFlightPieces_.size() ? inFlightPieces_[run].inlineEnd : inFlight_.size();
    return std::string_view(inFlight_).substr(from, to - from);
}

ssize_t ClientWriter::sendPieces(int fd) {
    const std::size_t segments = 2 * inFlightPieces_.size() + 1;
    std::array<iovec, 2 * kSegmentsPerSend> parts{};
    std::size_t count = 0;
    std::size_t skip = inFlightSegmentSent_;
    for (std::size_t k = inFlightSegment_; k < segments && count < parts.size(); ++k) {
        const std::string_view segment = inFlightSegment(k).substr(skip);
        skip = 0;
        if (!segment.empty()) {
            // sendmsg only reads through the pointer.
            parts[count++] = {const_cast<char*>(segment.data()), segment.size()};
        }
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The cursor moves past what was sent; empty runs are passed over on the way.
    for (std::size_t left = sent > 0 ? static_cast<std::size_t>(sent) : 0; left > 0;) {
        const std::size_t rest = inFlightSegment(inFlightSegment_).size() - inFlightSegmentSent_;
        if (left < rest) {
            inFlightSegmentSent_ += left;
            break;
        }
        left -= rest;
        ++inFlightSegment_;
        inFlightSegmentSent_ = 0;
    }
    return sent;
}

ClientWriter::Progress ClientWriter::writeAvailable() {
    const int fd = socket_.fd();  // open: close() waits for the turn
    if (!inFlightNoted_) {
        inFlightNoted_ = true;
        ackClock_.noteQueued(inFlightStart_ + inFlightBytes_, inFlightQueuedAt_,
                             [this] { return acknowledgedBytes(); });
    }
    while (inFlightSent_ < inFlightBytes_) {
        if (held()) {
            return setAside();
        }
        const ssize_t sent =
            inFlightPieces_.empty()
                ? ::send(fd, inFlight_.data() + inFlightSent_, inFlight_.size() - inFlightSent_,
                         MSG_NOSIGNAL | MSG_DONTWAIT)
                : sendPieces(fd);
        if (sent >= 0) {
            inFlightSent_ += static_cast<std::size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Progress::kBlocked;
        } else if (errno != EINTR) {
            return endTurn({errno, std::generic_category()});
        }
    }
    return endTurn({});
}

ClientWriter::Progress ClientWriter::endTurn(std::error_code failure) {
    const int fd = socket_.fd();
    if (!failure) {
        ackClock_.catchUp([this] { return acknowledgedBytes(); });
    }
    const std::size_t bytes = inFlightBytes_;
    const std::uint64_t lines = inFlightLines_;
    inFlight_.clear();
    platform::keepUpTo(inFlight_, kKeptCapacity);
    inFlightBytes_ = 0;
    // Before the lock: the last holder of a shared line frees it and gives its room back, and
    // a sender that sees its lines written finds their room given back already.
    inFlightPieces_.clear();
    platform::keepUpTo(inFlightPieces_, kKeptPieces);
    std::vector<Piece> dropped;  // let go of after the lock
    const platform::MutexLock lock(mutex_);
    writing_ = false;
    wide_.turnEnded();  // written, or dropped with the connection
    turnEnded_.notify_all();
    if (failure) {
        if (!broken_) {
            // Still under the lock, so close() has not run.
            breakLocked(fd, dropped, failure);
        }
        return Progress::kFailed;
    }
    writtenBytes_ += bytes;
    mirror_.wrote(lines, writtenBytes_, enqueuedBytes_ - writtenBytes_);
    counters::add(counters::Counter::kLinesOut, lines);
    counters::add(counters::Counter::kBytesOut, bytes);
    return Progress::kDone;
}

ClientWriter::Deadline ClientWriter::sendDeadline() noexcept {
    return std::chrono::steady_clock::now() + net::kSendTimeout;
}

ClientWriter::Traffic ClientWriter::traffic() const noexcept {
    return mirror_.read();
}

void ClientWriter::dropQueuedLocked(std::vector<Piece>& dropped) {
    mirror_.queued(0);
    queued_.clear();
    platform::keepUpTo(queued_, kKeptCapacity);
    dropped.swap(queuedPieces_);
    hasPieces_ = false;
    wide_.queueDropped();
}

void ClientWriter::breakLocked(int fd, std::vector<Piece>& dropped, std::error_code failure) {
    broken_ = true;
    timedOut_.store(failure == std::errc::timed_out, std::memory_order_relaxed);
    dropQueuedLocked(dropped);
    counters::sendFailed(failure);
    // Logged before the shutdown, so it comes before anything the owner thread then logs about
    // its end. The console lock is a leaf: taking it here is safe.
    console::printLineNow(failureLine_);
    // The owner thread sees its reads end and runs its failure path; a writer blocked on the
    // connection wakes with an error.
    (void)::shutdown(fd, SHUT_RDWR);
    turnEnded_.notify_all();
}

ClientWriter::FlushResult ClientWriter::flushAll(Deadline deadline) {
    std::uint64_t ticket = 0;
    {
        const platform::MutexLock lock(mutex_);
        ticket = enqueuedBytes_;
    }
    return flushUpTo(ticket, deadline);
}

void ClientWriter::shutDown() noexcept {
    std::vector<Piece> dropped;  // let go of after the lock
    const platform::MutexLock lock(mutex_);
    if (broken_ || !socket_.isOpen()) {
        return;
    }
    broken_ = true;
    dropQueuedLocked(dropped);
    (void)::shutdown(socket_.fd(), SHUT_WR);
    (void)::shutdown(socket_.fd(), SHUT_RD);
    turnEnded_.notify_all();
}

void ClientWriter::close() noexcept {
    std::vector<Piece> dropped;  // let go of after the lock
    platform::MutexLock lock(mutex_);
    broken_ = true;
    dropQueuedLocked(dropped);
    if (socket_.isOpen()) {
        // Wakes a writer waiting for the peer to drain, so closing never waits out a timeout.
        (void)::shutdown(socket_.fd(), SHUT_RDWR);
    }
    turnEnded_.wait(lock, [this]() REQUIRES(mutex_) { return !writing_; });
    socket_.close();
    turnEnded_.notify_all();
}

void ClientWriter::holdAll(bool held) noexcept { allHeld_.store(held, std::memory_order_seq_cst); }

ClientWriter::Progress ClientWriter::setAside() {
    // The unsent rest of the turn, in order: copied runs and shared lines as they were, a
    // shared line partly sent copied from where the send stopped.
    std::string rest;
    std::vector<Piece> restPieces;
    if (inFlightPieces_.empty()) {
        rest.assign(inFlight_, inFlightSent_);
    } else {
        const std::size_t segments = 2 * inFlightPieces_.size() + 1;
        std::size_t skip = inFlightSegmentSent_;
        for (std::size_t k = inFlightSegment_; k < segments; ++k) {
            if (k % 2 == 1 && skip == 0) {
                restPieces.push_back({rest.size(), inFlightPieces_[k / 2].line});
            } else {
                rest.append(inFlightSegment(k).substr(skip));
            }
            skip = 0;
        }
    }
    std::uint64_t restLines =
        static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
    for (const Piece& piece : restPieces) {
        restLines += piece.line->lineCount();
    }
    const std::size_t sent = inFlightSent_;
    const std::uint64_t linesWritten = inFlightLines_ - std::min(inFlightLines_, restLines);
    inFlight_.clear();
    inFlightBytes_ = 0;
    inFlightPieces_.clear();
    std::vector<Piece> dropped;  // let go of after the lock
    const platform::MutexLock lock(mutex_);
    writing_ = false;
    writtenBytes_ += sent;
    mirror_.wrote(linesWritten, writtenBytes_, enqueuedBytes_ - writtenBytes_);
    counters::add(counters::Counter::kLinesOut, linesWritten);
    counters::add(counters::Counter::kBytesOut, sent);
    for (Piece& piece : queuedPieces_) {
        piece.inlineEnd += rest.size();
    }
    rest.append(queued_);
    queued_.swap(rest);
    restPieces.insert(restPieces.end(), std::make_move_iterator(queuedPieces_.begin()),
                      std::make_move_iterator(queuedPieces_.end()));
    queuedPieces_.swap(restPieces);
    hasPieces_ = !queuedPieces_.empty();
    // A line partly sent is counted once it is written whole.
    queuedLines_ += restLines;
    firstQueuedAt_ = inFlightQueuedAt_;
    wide_.turnSetAside();
    turnEnded_.notify_all();
    if (broken_) {
        // Broken meanwhile (the descriptor is still open: the turn kept close() out).
        dropQueuedLocked(dropped);
        return Progress::kFailed;
    }
    return Progress::kDone;
}

std::optional<ClientWriter::Unsent> ClientWriter::unsentWhileHeld() {
    const platform::MutexLock lock(mutex_);
    if (writing_) {
        return std::nullopt;
    }
    Unsent unsent;
    std::size_t from = 0;
    for (const Piece& piece : queuedPieces_) {
        unsent.bytes.append(queued_, from, piece.inlineEnd - from);
        unsent.bytes.append(piece.line->bytes());
        from = piece.inlineEnd;
    }
    unsent.bytes.append(queued_, from);
    unsent.lines = static_cast<std::uint64_t>(
        std::count(unsent.bytes.begin(), unsent.bytes.end(), '\n'));
    unsent.queuedAt = firstQueuedAt_;
    // Left by the last turn, which ended under this lock.
    for (std::size_t i = 0; i < ackClock_.size(); ++i) {
        unsent.unacknowledged.push_back(ackClock_.at(i));
    }
    return unsent;
}

void ClientWriter::resumeFrom(std::uint64_t lines, std::uint64_t bytes, const Unsent& unsent) {
    const platform::MutexLock lock(mutex_);
    enqueuedBytes_ = writtenBytes_ = bytes;
    mirror_.resume(lines, bytes);
    // Nobody holds the turn yet: the checkpoints are set here, before any turn.
    ackClock_.restore(unsent.unacknowledged.data(), unsent.unacknowledged.size());
    if (!unsent.bytes.empty()) {
        appendLocked(unsent.bytes, nullptr, unsent.lines, kFirstGrowth);
        firstQueuedAt_ = unsent.queuedAt;
    }
}

}  // namespace hubrik::handler
