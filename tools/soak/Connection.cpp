/*
 * Wraps one non-blocking loopback socket for the soak's event loop. Outgoing bytes wait in a queue
 * of pieces that flush works through from the front, stopping at a blocked socket or behind a
 * piece marked as an end. Incoming bytes pile up in one string, which nextLine cuts by moving a
 * start offset rather than the bytes. The descriptor is -1 whenever no socket is held, and close,
 * reset, the destructor and both moves rely on that.
 */
#include "soak/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace hubrik::soak {

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      outbox_(std::move(other.outbox_)),
      inbox_(std::move(other.inbox_)),
      inboxStart_(std::exchange(other.inboxStart_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test, assigning an object to itself would close its own socket.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        outbox_ = std::move(other.outbox_);
        inbox_ = std::move(other.inbox_);
        inboxStart_ = std::exchange(other.inboxStart_, 0);
    }
    return *this;
}

// Call it on an object that holds no socket, since fd_ is overwritten. The host is compared, not
// parsed: "::1" selects IPv6 loopback, and other text goes to IPv4 loopback.
std::optional<std::string> Connection::open(const std::string& host, std::uint16_t port,
                                            int receiveBuffer) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (host == "::1") {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    // Pieces of a line leave as separate segments instead of waiting for each other.
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) {
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // EINPROGRESS is the normal outcome for a non-blocking socket; finishConnect later tells how
    // it went.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
        errno != EINPROGRESS) {
        std::string error = std::string("connect: ") + std::strerror(errno);
        close();
        return error;
    }
    return std::nullopt;
}

std::optional<std::string> Connection::finishConnect() {
    int failure = 0;
    socklen_t size = sizeof failure;
    // Reading SO_ERROR also clears it, so the reason for a failed connect can be fetched once.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        return std::string("connect: ") + std::strerror(failure);
    }
    return std::nullopt;
}

void Connection::queue(std::string bytes, bool pieceEnds) {
    // Plain bytes join the last piece unless that one is marked as an end, because merging across
    // the mark would lose the cut.
    if (!pieceEnds && !outbox_.empty() && !outbox_.back().ends) {
        outbox_.back().bytes.append(bytes);
        return;
    }
    outbox_.push_back(Piece{std::move(bytes), 0, pieceEnds});
}

std::size_t Connection::outputBytes() const noexcept {
    std::size_t bytes = 0;
    for (const Piece& piece : outbox_) {
        bytes += piece.bytes.size() - piece.sent;
    }
    return bytes;
}

Connection::Flow Connection::flush() {
    while (!outbox_.empty()) {
        Piece& piece = outbox_.front();
        const std::string_view rest = std::string_view(piece.bytes).substr(piece.sent);
        const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? Flow::kBlocked : Flow::kFailed;
        }
        piece.sent += static_cast<std::size_t>(sent);
        // A short send means the socket's buffer is full, so this reports blocked without trying
        // again; `sent` remembers where to resume.
        if (piece.sent < piece.bytes.size()) {
            return Flow::kBlocked;
        }
        const bool ends = piece.ends;
        outbox_.pop_front();
        // The pause matters only when something follows. A marked piece that was the last one
        // falls through to kDone.
        if (ends && !outbox_.empty()) {
            return Flow::kHeldBack;
        }
    }
    return Flow::kDone;
}

Connection::Input Connection::receive(std::size_t limit) {
    // Consumed bytes are dropped once they make up at least half the inbox. With 600 of 1000
    // consumed, 400 move to the front, so the bytes moved do not exceed the bytes dropped.
    if (inboxStart_ > 0 && inboxStart_ * 2 >= inbox_.size()) {
        inbox_.erase(0, inboxStart_);
        inboxStart_ = 0;
    }
    std::size_t taken = 0;
    char chunk[64 * 1024];
    while (taken < limit) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            inbox_.append(chunk, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            continue;
        }
        // Lines that came before the end are already in the inbox, so nextLine can still hand them
        // out after kEnded.
        if (got == 0) {
            return Input::kEnded;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        return Input::kFailed;
    }
    return Input::kOpen;
}

std::optional<std::string_view> Connection::nextLine() {
    const auto end = inbox_.find('\n', inboxStart_);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view line = std::string_view(inbox_).substr(inboxStart_, end - inboxStart_);
    inboxStart_ = end + 1;
    return line;
}

std::string_view Connection::unterminated() const noexcept {
    return std::string_view(inbox_).substr(inboxStart_);
}

void Connection::halfClose() noexcept {
    if (fd_ >= 0) {
        (void)::shutdown(fd_, SHUT_WR);
    }
}

void Connection::reset() noexcept {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes the close discard unsent data and send RST, so the
        // option has to be set before close.
        const linger abortive{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

void Connection::close() noexcept {
    if (fd_ >= 0) {
        (void)::close(fd_);
        fd_ = -1;
    }
    // The inbox is kept, so what had arrived can still be read after closing.
    outbox_.clear();
}

}  // namespace hubrik::soak
