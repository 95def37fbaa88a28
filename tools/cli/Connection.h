// File: cli/Connection.h
// Our one TCP connection to the server: opening it to any host, sending lines with a bounded
// wait, and what arrives cut into lines by the tools' LineConnection. Not thread-safe: the
// client runs on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/LineConnection.h"
#include "net/Socket.h"

namespace hubrik::cli {

/// The server could not be reached; what() says where and why, ready for the user.
class ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// How long one attempt to reach the server may take, over all of the host's addresses.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

/// A server that takes no bytes for this long is treated as gone.
inline constexpr std::chrono::milliseconds kSendTimeout{5000};

/// How long finish() waits for the server to close after we have left.
inline constexpr std::chrono::milliseconds kLinger{2000};

/// Longest line we accept from the server (and from standard input).
inline constexpr std::size_t kMaxReceivedLineBytes = tools::kMaxServerLineBytes;

/// Connects to `host` (an IPv4 or IPv6 address or a name) on `port`, trying each address the
/// name resolves to in turn. Throws ConnectError.
[[nodiscard]] net::Socket connectTo(const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout);

class Connection {
public:
    explicit Connection(net::Socket socket) noexcept : line_(std::move(socket)) {}

    [[nodiscard]] int fd() const noexcept { return line_.fd(); }

    /// Sends `line` and a line feed, whole. Returns the error; after one, the connection is
    /// likely gone and what is left to read tells why.
    [[nodiscard]] std::error_code sendLine(std::string_view line);

    /// Reads what has arrived, waiting only if nothing has. Returns false at the end of the
    /// stream, which includes a reset by the server. Throws std::system_error on other errors.
    [[nodiscard]] bool receive();

    /// The next complete received line, valid until the next call on this object.
    /// Throws protocol::LineTooLong.
    [[nodiscard]] std::optional<std::string_view> nextLine() { return line_.nextLine(); }

    /// After receive() returned false: an unterminated last line, if any.
    [[nodiscard]] std::optional<std::string_view> takeRest() { return line_.takeRest(); }

    /// Ends our side and waits up to `linger` for the server to close its side, dropping what
    /// still arrives. Closing with unread bytes would reset the connection, and the server
    /// could then lose the goodbye we just sent.
    void finish(std::chrono::milliseconds linger) noexcept;

private:
    tools::LineConnection line_;
};

}  // namespace hubrik::cli
