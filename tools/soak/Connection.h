// File: tools/soak/Connection.h
// One soak client's TCP connection over loopback: non-blocking, with an outbox that can hold
// a line back in pieces (so the server sees it arrive cut anywhere, a CR in one segment and
// its LF in the next), and an inbox cut into the server's LF-terminated lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::soak {

class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Starts connecting to `host` ("127.0.0.1" or "::1") on `port`; with `receiveBuffer` > 0 the
    /// receive buffer is that small. Returns an error text on failure.
    [[nodiscard]] std::optional<std::string> open(const std::string& host, std::uint16_t port,
                                                  int receiveBuffer);
    /// After the socket turned writable: none when connected, else why not.
    [[nodiscard]] std::optional<std::string> finishConnect();

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] bool isOpen() const noexcept { return fd_ >= 0; }

    /// Queues bytes; with `pieceEnds` the next flush stops after them until the next round.
    void queue(std::string bytes, bool pieceEnds = false);
    /// Drops whatever has not been sent.
    void discardOutput() noexcept { outbox_.clear(); }
    [[nodiscard]] bool hasOutput() const noexcept { return !outbox_.empty(); }
    [[nodiscard]] std::size_t outputBytes() const noexcept;

    enum class Flow { kDone, kBlocked, kHeldBack, kFailed };
    /// Sends what the socket takes, up to the end of a held-back piece.
    Flow flush();

    enum class Input { kOpen, kEnded, kFailed };
    /// Reads what has arrived, at most `limit` bytes.
    Input receive(std::size_t limit);
    /// The next complete line without its LF, valid until the next receive or nextLine.
    [[nodiscard]] std::optional<std::string_view> nextLine();
    /// Bytes after the last LF.
    [[nodiscard]] std::string_view unterminated() const noexcept;

    void halfClose() noexcept;
    /// Ends with a reset instead of a FIN, as a crashed client's kernel would.
    void reset() noexcept;
    void close() noexcept;

private:
    struct Piece {
        std::string bytes;
        std::size_t sent = 0;
        bool ends = false;
    };
    int fd_ = -1;
    std::deque<Piece> outbox_;
    std::string inbox_;
    std::size_t inboxStart_ = 0;
};

}  // namespace hubrik::soak
