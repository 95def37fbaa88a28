/*
 * Hands a descriptor from one Socket to another and moves bytes over plain descriptors. The send
 * and receive functions neither own nor close the fd, so its owner must keep it open while they
 * run. MSG_DONTWAIT applies to a single call, so receiveSome can still block on a socket that
 * sendAll and receiveReady use without blocking.
 */
#include "net/Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hubrik::net {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // Overwriting fd_ without this would leak the descriptor held so far; without the check
        // above, a self-move would close its own.
        close();
        fd_ = other.release();
    }
    return *this;
}

void Socket::close() noexcept {
    if (fd_ >= 0) {
        (void)::close(fd_);
        fd_ = -1;
    }
}

int Socket::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::error_code sendAll(int fd, std::string_view bytes,
                        std::chrono::milliseconds timeout) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        // Non-blocking per call, so the deadline covers the whole line and a peer that drains
        // a byte now and then cannot hold the sender for ever.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return {errno, std::generic_category()};
        }
        // Rounded up: 0.4 ms left polls for 1 ms, where truncation would give 0 and time out
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return std::make_error_code(std::errc::timed_out);
        }
        pollfd waitFor{fd, POLLOUT, 0};
        // A poll that runs out returns 0 and loops, so one last send is tried before the timeout
        // is reported.
        if (::poll(&waitFor, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return {errno, std::generic_category()};
        }
    }
    return {};
}

std::optional<std::size_t> receiveReady(int fd, char* into, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::recv(fd, into, capacity, MSG_DONTWAIT);
        // With a non-zero capacity, 0 means the stream has ended, unlike none, after which data
        // may still come.
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "recv");
        }
    }
}

std::size_t receiveSome(int fd, char* into, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::recv(fd, into, capacity, 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "recv");
        }
    }
}

}  // namespace hubrik::net
