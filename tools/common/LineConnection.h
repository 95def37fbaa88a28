// File: common/LineConnection.h
// One client connection of the tools to a server: connecting over loopback without blocking,
// queued output written as far as the socket takes it, and input cut into lines by the
// server's own protocol::LineSplitter. hubrik-bench and hubrik-soak run thousands of these
// from one event loop; hubrik-cli wraps one around the socket it connected itself (it may reach
// other hosts) and its admin socket.
//
// Example:
//   LineConnection connection = LineConnection::start(*loopbackAddress("127.0.0.1", 5500));
//   ... once the socket polls writable: if (connection.finishConnect() != 0) { ... }
//   connection.queue("HI~1~20~me\n");
//   (void)connection.flush();
//   ... once it polls readable:
//   if (connection.readSome() == LineConnection::ReadStatus::Closed) { ... error() ... }
//   while (const auto line = connection.nextLine()) { ... }
//
// Bounds: a line may be at most the bound given at construction (kMaxServerLineBytes by
// default); past it nextLine() throws protocol::LineTooLong. Output grows with what the owner
// queues and does not flush, so the owner bounds it. Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Loopback.h"
#include "net/Socket.h"
#include "protocol/LineSplitter.h"

namespace hubrik::tools {

/// Longest line a tool accepts from the server. Far above what the server reads from one
/// client, because a client list joins the texts of every client in one line.
inline constexpr std::size_t kMaxServerLineBytes = std::size_t{16} << 20;

class LineConnection {
public:
    enum class ReadStatus { Data, Nothing, Closed };

    explicit LineConnection(std::size_t maxLineBytes = kMaxServerLineBytes) noexcept
        : input_(maxLineBytes) {}
    /// Takes over a connected socket, blocking or not.
    explicit LineConnection(net::Socket socket,
                            std::size_t maxLineBytes = kMaxServerLineBytes) noexcept
        : socket_(std::move(socket)), input_(maxLineBytes) {}
    /// The moved-from connection is closed, with nothing to read or write.
    LineConnection(LineConnection&& other) noexcept;
    LineConnection& operator=(LineConnection&& other) noexcept;
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;
    ~LineConnection() = default;

    /// Starts connecting without blocking, TCP_NODELAY on; with `receiveBuffer` > 0 the receive
    /// buffer is that small. Usable once the socket polls writable and finishConnect() agrees.
    /// Throws std::system_error naming the call ("connect: Connection refused").
    [[nodiscard]] static LineConnection start(const SocketAddress& address,
                                              int receiveBuffer = 0);
    /// The errno of a connect that failed, 0 once it succeeded.
    [[nodiscard]] int finishConnect() const noexcept;

    [[nodiscard]] int fd() const noexcept { return socket_.fd(); }
    [[nodiscard]] bool isOpen() const noexcept { return socket_.isOpen(); }
    /// Closes the socket and drops unsent output; input already read stays readable.
    void close() noexcept;
    /// Ends our sending side; the server's lines still arrive.
    void halfClose() noexcept;
    /// Ends with a reset instead of a FIN, as a crashed client's kernel would.
    void reset() noexcept;

    /// One read of whatever the socket holds (on a blocking socket: waits for something). On
    /// Closed, error() tells why (0: end of stream).
    ReadStatus readSome();
    /// Bytes read so far, in all.
    [[nodiscard]] std::uint64_t bytesRead() const noexcept { return bytesRead_; }
    /// The next complete line of the input, terminator removed. Valid until the next readSome
    /// or the nextLine that returns none (which may let go of a drained buffer).
    /// Throws protocol::LineTooLong.
    [[nodiscard]] std::optional<std::string_view> nextLine();
    /// After nextLine() returned none: the bytes of an unterminated last line, if any, taken.
    /// Throws protocol::LineTooLong.
    [[nodiscard]] std::optional<std::string_view> takeRest() { return input_.takeRest(); }

    /// Room for `bytes` more output; follow with commitOutput().
    [[nodiscard]] char* outputSpace(std::size_t bytes);
    void commitOutput(std::size_t bytes) noexcept { outEnd_ += bytes; }
    void queue(std::string_view bytes);
    /// Writes queued output until the socket is full. False on a write failure (see error()).
    [[nodiscard]] bool flush();
    [[nodiscard]] std::size_t pendingOutput() const noexcept { return outEnd_ - outBegin_; }
    void discardOutput() noexcept { outBegin_ = outEnd_ = 0; }
    /// One write of `bytes` past the queue, without waiting: how many the socket took (0 when
    /// full), or none on a failure (see error()). For owners that pace their own output.
    [[nodiscard]] std::optional<std::size_t> writeSome(std::string_view bytes);

    [[nodiscard]] int error() const noexcept { return error_; }

    /// SO_RCVLOWAT: the kernel reports the socket readable only once this much is queued.
    void setReceiveLowWater(int bytes) noexcept;

private:
    // Small at first, so ten thousand idle clients cost the generator little.
    static constexpr std::size_t kFirstReadRoom = 4 * 1024;

    net::Socket socket_;
    int error_ = 0;
    protocol::LineSplitter input_;
    std::size_t readRoom_ = kFirstReadRoom;  ///< free space asked for before the next read
    std::uint64_t bytesRead_ = 0;
    std::vector<char> out_;
    std::size_t outBegin_ = 0;
    std::size_t outEnd_ = 0;
};

}  // namespace hubrik::tools
