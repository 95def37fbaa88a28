#include "common/LineConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace hubrik::tools {

namespace {

// Read space doubles whenever a read fills it, up to the size where larger reads stop paying.
constexpr std::size_t kMaxReadRoom = 256 * 1024;
// A drained input buffer larger than this is let go of at once. Ten thousand clients that each
// kept the room of their largest read would hold gigabytes, and the generator would spend a
// reconnect storm faulting those pages in; let go of, the buffer is what the next client's read
// takes, still in the cache.
constexpr std::size_t kKeptInputBytes = 16 * 1024;

}  // namespace

LineConnection::LineConnection(LineConnection&& other) noexcept
    : socket_(std::move(other.socket_)),
      error_(std::exchange(other.error_, 0)),
      input_(std::move(other.input_)),
      readRoom_(std::exchange(other.readRoom_, kFirstReadRoom)),
      bytesRead_(std::exchange(other.bytesRead_, 0)),
      out_(std::move(other.out_)),
      outBegin_(std::exchange(other.outBegin_, 0)),
      outEnd_(std::exchange(other.outEnd_, 0)) {}

LineConnection& LineConnection::operator=(LineConnection&& other) noexcept {
    if (this != &other) {
        socket_ = std::move(other.socket_);
        error_ = std::exchange(other.error_, 0);
        input_ = std::move(other.input_);
        readRoom_ = std::exchange(other.readRoom_, kFirstReadRoom);
        bytesRead_ = std::exchange(other.bytesRead_, 0);
        out_ = std::move(other.out_);
        outBegin_ = std::exchange(other.outBegin_, 0);
        outEnd_ = std::exchange(other.outEnd_, 0);
    }
    return *this;
}

LineConnection LineConnection::start(const SocketAddress& address, int receiveBuffer) {
    LineConnection connection;
    connection.socket_ = net::Socket(
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!connection.isOpen()) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // Latency runs send single small lines, and the soak sends lines in pieces that must
    // leave as separate segments: waiting for an acknowledgement would defeat both.
    const int one = 1;
    (void)::setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0) {
        (void)::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                           sizeof receiveBuffer);
    }
    if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0 &&
        errno != EINPROGRESS) {
        throw std::system_error(errno, std::generic_category(), "connect");
    }
    return connection;
}

int LineConnection::finishConnect() const noexcept {
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        return errno;
    }
    return failure;
}

void LineConnection::close() noexcept {
    socket_.close();
    discardOutput();
}

void LineConnection::halfClose() noexcept {
    if (isOpen()) {
        (void)::shutdown(fd(), SHUT_WR);
    }
}

void LineConnection::reset() noexcept {
    if (isOpen()) {
        const linger abortive{1, 0};
        (void)::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

LineConnection::ReadStatus LineConnection::readSome() {
    const std::span<char> room = input_.writable(readRoom_);
    for (;;) {
        const ssize_t got = ::recv(fd(), room.data(), room.size(), 0);
        if (got > 0) {
            const auto bytes = static_cast<std::size_t>(got);
            input_.commit(bytes);
            bytesRead_ += bytes;
            if (bytes == room.size() && readRoom_ < kMaxReadRoom) {
                readRoom_ *= 2;
            }
            return ReadStatus::Data;
        }
        if (got == 0) {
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

std::optional<std::string_view> LineConnection::nextLine() {
    auto line = input_.next();
    if (!line && input_.pendingBytes() == 0) {
        // Only a drained buffer: one that holds part of a line would be moved on every read.
        (void)input_.releaseIdleMemory(kKeptInputBytes);
    }
    return line;
}

char* LineConnection::outputSpace(std::size_t bytes) {
    if (outBegin_ == outEnd_) {
        outBegin_ = outEnd_ = 0;
    }
    if (out_.size() - outEnd_ < bytes) {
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

void LineConnection::queue(std::string_view bytes) {
    std::memcpy(outputSpace(bytes.size()), bytes.data(), bytes.size());
    commitOutput(bytes.size());
}

std::optional<std::size_t> LineConnection::writeSome(std::string_view bytes) {
    for (;;) {
        const ssize_t wrote = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote >= 0) {
            return static_cast<std::size_t>(wrote);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        error_ = errno;
        return std::nullopt;
    }
}

bool LineConnection::flush() {
    while (outBegin_ < outEnd_) {
        const auto wrote = writeSome({out_.data() + outBegin_, outEnd_ - outBegin_});
        if (!wrote) {
            return false;
        }
        if (*wrote == 0) {
            return true;
        }
        outBegin_ += *wrote;
    }
    outBegin_ = outEnd_ = 0;
    return true;
}

void LineConnection::setReceiveLowWater(int bytes) noexcept {
    (void)::setsockopt(fd(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace hubrik::tools
