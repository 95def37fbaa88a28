// File: tools/soak/Connection.h
// One soak client's TCP connection over loopback: the tools' LineConnection, with an outbox
// that can hold a line back in pieces (so the server sees it arrive cut anywhere, a CR in one
// segment and its LF in the next).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/LineConnection.h"

namespace hubrik::soak {

class Connection {
public:
    /// Starts connecting to `host` ("127.0.0.1" or "::1") on `port`; with `receiveBuffer` > 0 the
    /// receive buffer is that small. Returns an error text on failure.
    [[nodiscard]] std::optional<std::string> open(const std::string& host, std::uint16_t port,
                                                  int receiveBuffer);
    /// After the socket turned writable: none when connected, else why not.
    [[nodiscard]] std::optional<std::string> finishConnect();

    [[nodiscard]] int fd() const noexcept { return line_.fd(); }
    [[nodiscard]] bool isOpen() const noexcept { return line_.isOpen(); }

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
    /// Reads what has arrived, at most about `limit` bytes.
    Input receive(std::size_t limit);
    /// The next complete line without its terminator, valid until the next receive or
    /// nextLine. Throws protocol::LineTooLong.
    [[nodiscard]] std::optional<std::string_view> nextLine() { return line_.nextLine(); }
    /// After nextLine() returned none: the bytes after the last line's end, taken.
    [[nodiscard]] std::optional<std::string_view> takeRest() { return line_.takeRest(); }

    void halfClose() noexcept { line_.halfClose(); }
    /// Ends with a reset instead of a FIN, as a crashed client's kernel would.
    void reset() noexcept;
    void close() noexcept;

private:
    struct Piece {
        std::string bytes;
        std::size_t sent = 0;
        bool ends = false;
    };
    tools::LineConnection line_;
    std::deque<Piece> outbox_;
};

}  // namespace hubrik::soak
