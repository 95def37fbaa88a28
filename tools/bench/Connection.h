// File: bench/Connection.h
// One non-blocking TCP connection of the generator, with its own input and output buffers.
// Reads and writes never block; the event loop says when to try again. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/Loopback.h"

namespace hubrik::bench {

class Connection {
public:
    enum class ReadStatus { Data, Nothing, Closed };

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Starts connecting; the connection is usable once the event loop reports it writable
    /// and finishConnect() agrees. Throws std::system_error.
    [[nodiscard]] static Connection start(const SocketAddress& address);
    /// The errno of a connect that failed, 0 once it succeeded.
    [[nodiscard]] int finishConnect() const noexcept;

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] bool isOpen() const noexcept { return fd_ >= 0; }
    void close() noexcept;

    /// One read of whatever the socket holds. On Closed, error() tells why (0: end of stream).
    ReadStatus readSome();
    /// The next complete line of the input, terminator removed. Valid until the next readSome
    /// or the nextLine that returns none (which may let go of a drained buffer).
    [[nodiscard]] std::optional<std::string_view> nextLine() noexcept;

    /// Room for `bytes` more output; follow with commitOutput().
    [[nodiscard]] char* outputSpace(std::size_t bytes);
    void commitOutput(std::size_t bytes) noexcept { outEnd_ += bytes; }
    void queue(std::string_view bytes);
    /// Writes queued output until the socket is full. False on a write failure (see error()).
    [[nodiscard]] bool flush();
    [[nodiscard]] std::size_t pendingOutput() const noexcept { return outEnd_ - outBegin_; }

    [[nodiscard]] int error() const noexcept { return error_; }

    /// SO_RCVLOWAT: the kernel reports the socket readable only once this much is queued.
    void setReceiveLowWater(int bytes) noexcept;

private:
    // Small at first, so ten thousand idle clients cost the generator little.
    static constexpr std::size_t kFirstReadRoom = 4 * 1024;

    /// Makes room for readRoom_ more bytes after inEnd_, keeping the unconsumed input.
    void makeReadRoom();

    int fd_ = -1;
    int error_ = 0;
    // Not a vector: growing one zeroes the new room, and every read may grow it.
    std::unique_ptr<char[]> in_;
    std::size_t inCapacity_ = 0;
    std::size_t inBegin_ = 0;   ///< first unconsumed byte
    std::size_t inScanned_ = 0; ///< no line feed before this offset (from inBegin_ on)
    std::size_t inEnd_ = 0;
    std::size_t readRoom_ = kFirstReadRoom;  ///< free space offered to the next read
    std::vector<char> out_;
    std::size_t outBegin_ = 0;
    std::size_t outEnd_ = 0;
};

}  // namespace hubrik::bench
