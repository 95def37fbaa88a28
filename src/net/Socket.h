// File: net/Socket.h
// Sole owner of one socket descriptor. Closing is idempotent and leaves -1 behind, so the
// descriptor number, which the kernel hands out again at once, is never touched afterwards.
// Not thread-safe: whoever may close the socket while others use it must guard it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace hubrik::net {

class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    ~Socket() { close(); }

    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] bool isOpen() const noexcept { return fd_ >= 0; }
    /// Closes the descriptor if open. A close error is ignored: on Linux the descriptor is
    /// gone either way, and retrying could close a number that now belongs to someone else.
    void close() noexcept;
    /// Gives up ownership without closing.
    [[nodiscard]] int release() noexcept;

private:
    int fd_ = -1;
};

/// Writes all of `bytes` to a connected stream socket, never raising SIGPIPE and never waiting
/// longer than `timeout` in all. Returns the error (ETIMEDOUT when the peer did not drain in
/// time); on error an unknown prefix of `bytes` may have been sent.
[[nodiscard]] std::error_code sendAll(int fd, std::string_view bytes,
                                      std::chrono::milliseconds timeout) noexcept;

/// Reads what is available, waiting for at least one byte. Returns the byte count, 0 at the
/// end of the stream; throws std::system_error on a read error.
[[nodiscard]] std::size_t receiveSome(int fd, char* into, std::size_t capacity);

/// receiveSome without waiting: none when nothing has arrived.
[[nodiscard]] std::optional<std::size_t> receiveReady(int fd, char* into, std::size_t capacity);

}  // namespace hubrik::net
