/*
 * Moves bytes between one non-blocking socket and two private buffers. Input enters through
 * readSome, which appends at inEnd_, and leaves through nextLine, which hands out views into the
 * buffer instead of copies; the offsets keep the order inBegin_ <= inScanned_ <= inEnd_. Output is
 * written into outputSpace, counted by commitOutput and drained by flush, which may leave part of
 * it queued. After readSome returns Data, nextLine should be called until it returns none, since
 * that last call is also the one that lets go of a large buffer.
 */
#include "bench/Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace hubrik::bench {

namespace {

// Read space doubles whenever a read fills it, up to the size where larger reads stop paying.
constexpr std::size_t kMaxReadRoom = 256 * 1024;
// A drained input buffer larger than this is let go of at once. Ten thousand clients that each
// kept the room of their largest read would hold gigabytes, and the generator would spend a
// reconnect storm faulting those pages in; let go of, the buffer is what the next client's read
// takes, still in the cache.
constexpr std::size_t kKeptInputBytes = 16 * 1024;

}  // namespace

Connection::~Connection() { close(); }

// The exchange hands over the descriptor: other is left with -1, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      in_(std::move(other.in_)),
      inCapacity_(std::exchange(other.inCapacity_, 0)),
      inBegin_(other.inBegin_),
      inScanned_(other.inScanned_),
      inEnd_(other.inEnd_),
      readRoom_(other.readRoom_),
      out_(std::move(other.out_)),
      outBegin_(other.outBegin_),
      outEnd_(other.outEnd_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far has to be closed before fd_ is overwritten, or it would leak.
        // Without the self-assignment test this would close the very socket being kept.
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
        in_ = std::move(other.in_);
        inCapacity_ = std::exchange(other.inCapacity_, 0);
        inBegin_ = other.inBegin_;
        inScanned_ = other.inScanned_;
        inEnd_ = other.inEnd_;
        readRoom_ = other.readRoom_;
        out_ = std::move(other.out_);
        outBegin_ = other.outBegin_;
        outEnd_ = other.outEnd_;
    }
    return *this;
}

Connection Connection::start(const SocketAddress& address) {
    Connection connection;
    connection.fd_ = ::socket(address.storage.ss_family,
                              SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // Latency runs send single small lines; waiting for an acknowledgement would measure Nagle.
    const int one = 1;
    ::setsockopt(connection.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the usual answer of a non-blocking connect; the outcome is fetched later by
    // finishConnect. On any other error the throw destroys the local connection, whose destructor
    // closes the descriptor.
    if (::connect(connection.fd_, reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0 &&
        errno != EINPROGRESS) {
        throw std::system_error(errno, std::generic_category(), "connect");
    }
    return connection;
}

int Connection::finishConnect() const noexcept {
    int failure = 0;
    socklen_t length = sizeof failure;
    // Reading SO_ERROR also clears it, so a failed connect is reported once and a second call
    // would return 0.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        return errno;
    }
    return failure;
}

void Connection::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Connection::makeReadRoom() {
    // With nothing unconsumed the offsets rewind to the start, which frees the whole buffer
    // without a copy.
    if (inBegin_ == inEnd_) {
        inBegin_ = inScanned_ = inEnd_ = 0;
    }
    if (inCapacity_ - inEnd_ >= readRoom_) {
        return;
    }
    const std::size_t kept = inEnd_ - inBegin_;
    if (kept + readRoom_ <= inCapacity_) {
        // Keep the partial line, drop what has been consumed.
        std::memmove(in_.get(), in_.get() + inBegin_, kept);
    } else {
        // Growth at least doubles, so a long line arriving in pieces is not copied on every read.
        // Example: 4096 bytes of capacity, 100 bytes kept and a read room of 8192 give max(8192,
        // 8292) = 8292.
        const std::size_t capacity = std::max(2 * inCapacity_, kept + readRoom_);
        auto larger = std::make_unique_for_overwrite<char[]>(capacity);
        if (kept > 0) {
            std::memcpy(larger.get(), in_.get() + inBegin_, kept);
        }
        in_ = std::move(larger);
        inCapacity_ = capacity;
    }
    // inScanned_ is rebased by the old inBegin_, so inBegin_ may be zeroed only afterwards.
    inScanned_ -= inBegin_;
    inEnd_ = kept;
    inBegin_ = 0;
}

Connection::ReadStatus Connection::readSome() {
    makeReadRoom();
    for (;;) {
        const std::size_t room = inCapacity_ - inEnd_;
        const ssize_t got = ::read(fd_, in_.get() + inEnd_, room);
        if (got > 0) {
            inEnd_ += static_cast<std::size_t>(got);
            // A read that fills its room suggests that more is waiting. Starting from 4 KiB, six
            // full reads reach the 256 KiB limit.
            if (static_cast<std::size_t>(got) == room && readRoom_ < kMaxReadRoom) {
                readRoom_ *= 2;
            }
            return ReadStatus::Data;
        }
        if (got == 0) {
            // Zero replaces any earlier error, because callers tell an orderly end of stream from
            // a failure by it.
            error_ = 0;
            return ReadStatus::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReadStatus::Nothing;
        }
        error_ = errno;
        return ReadStatus::Closed;
    }
}

std::optional<std::string_view> Connection::nextLine() noexcept {
    // The search resumes where the last one gave up, so a partial line is not scanned again from
    // its start after every read.
    const std::size_t from = std::max(inBegin_, inScanned_);
    const void* const found =
        from < inEnd_ ? std::memchr(in_.get() + from, '\n', inEnd_ - from) : nullptr;
    if (found == nullptr) {
        inScanned_ = inEnd_;
        // Only a fully drained buffer may go, as a partial line still lives in it. readRoom_ keeps
        // its grown value, so the next read allocates that much again.
        if (inBegin_ == inEnd_ && inCapacity_ > kKeptInputBytes) {
            in_.reset();
            inCapacity_ = inBegin_ = inScanned_ = inEnd_ = 0;
        }
        return std::nullopt;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - in_.get());
    std::size_t length = end - inBegin_;
    // The length test keeps an empty line from looking at the byte before its own start. Example:
    // for "ab\r\n" at offset 0 the line feed is at 3, the length drops from 3 to 2, and inBegin_
    // becomes 4.
    if (length > 0 && in_[end - 1] == '\r') {
        --length;
    }
    const std::string_view line(in_.get() + inBegin_, length);
    inBegin_ = end + 1;
    inScanned_ = inBegin_;
    return line;
}

// The returned pointer holds until the next call, which may shift or reallocate out_. No more than
// the requested bytes may be committed.
char* Connection::outputSpace(std::size_t bytes) {
    if (outBegin_ == outEnd_) {
        outBegin_ = outEnd_ = 0;
    }
    if (out_.size() - outEnd_ < bytes) {
        // Sent bytes at the front are reclaimed first; the vector grows only if that is not
        // enough.
        if (outBegin_ > 0) {
            std::memmove(out_.data(), out_.data() + outBegin_, outEnd_ - outBegin_);
            outEnd_ -= outBegin_;
            outBegin_ = 0;
        }
        if (out_.size() - outEnd_ < bytes) {
            out_.resize(std::max(out_.size() * 2, outEnd_ + bytes));
        }
    }
    return out_.data() + outEnd_;
}

void Connection::queue(std::string_view bytes) {
    std::memcpy(outputSpace(bytes.size()), bytes.data(), bytes.size());
    commitOutput(bytes.size());
}

bool Connection::flush() {
    while (outBegin_ < outEnd_) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t wrote =
            ::send(fd_, out_.data() + outBegin_, outEnd_ - outBegin_, MSG_NOSIGNAL);
        if (wrote > 0) {
            outBegin_ += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // True here still leaves output queued: the caller has to look at pendingOutput and
            // call again once the socket is writable.
            return true;
        }
        // A send that returns 0 sets no errno, so EPIPE is reported in its place.
        error_ = wrote < 0 ? errno : EPIPE;
        return false;
    }
    outBegin_ = outEnd_ = 0;
    return true;
}

void Connection::setReceiveLowWater(int bytes) noexcept {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace hubrik::bench
