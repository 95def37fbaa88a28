// File: tests/e2e/TestClient.h
// One game client as the tests see it: a TCP connection to the server on loopback that sends
// raw bytes and reads LF-terminated lines. Every wait has a deadline; nothing blocks for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ServerProcess.h"

namespace hubrik::e2e {

class TestClient {
public:
    struct Options {
        /// A small receive buffer (set before connecting) makes a client that does not read
        /// hold up its sender after little data instead of after megabytes.
        int receiveBufferBytes = 0;
        milliseconds connectTimeout = kPatience;
        /// The local IPv4 address to connect from ("127.0.0.2" stands in for another host);
        /// empty: the system's choice.
        std::string sourceAddress{};
    };

    /// Connects to `host` ("127.0.0.1" or "::1") on `port`; see connected() and error().
    TestClient(std::string_view host, std::uint16_t port, const Options& options);
    TestClient(std::string_view host, std::uint16_t port) : TestClient(host, port, Options{}) {}
    ~TestClient();

    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    [[nodiscard]] bool connected() const noexcept { return connected_; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

    /// The client id the server gave this connection, as the test learnt it from the console.
    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    void setId(std::string id) { id_ = std::move(id); }

    /// Sends all of `bytes` within `timeout`; fails the test if it cannot.
    void send(std::string_view bytes, milliseconds timeout = kPatience);
    /// The same without failing the test: for sends the server may cut short on purpose.
    [[nodiscard]] bool trySend(std::string_view bytes, milliseconds timeout = kPatience);
    /// Sends what the connection takes now, waiting at most `wait` for room. Returns the number
    /// of bytes sent, or none when the connection has failed.
    [[nodiscard]] std::optional<std::size_t> sendAvailable(std::string_view bytes,
                                                           milliseconds wait);

    /// Sends the ClientConnect line of a current (1.20) client called `name`.
    void handshake(std::string_view name) { send("CC2~0~1~20~" + std::string(name) + "\n"); }

    /// The next line without its LF. On timeout or end of stream the test fails and the
    /// result is a marker in angle brackets that no server line looks like.
    [[nodiscard]] std::string readLine(milliseconds timeout = kPatience);
    /// The next line, or none on timeout or end of stream, without failing the test.
    [[nodiscard]] std::optional<std::string> tryReadLine(milliseconds timeout);

    /// Fails the test if any byte, or the end of the stream, arrives within `spell`.
    bool expectNothing(milliseconds spell = kQuietSpell);
    /// Fails the test unless the server ends the connection within `timeout` with no further
    /// line. A reset counts as an end: the server may close with our bytes still unread.
    bool expectClosed(milliseconds timeout = kPatience);

    /// Half-closes: the server sees the end of the stream, we can still read.
    void shutdownSending();
    /// Closes normally (FIN).
    void close();
    /// Closes with a reset (SO_LINGER 0), as a crashed client's kernel might.
    void reset();

    /// The socket, for waiting on many clients at once; -1 once closed.
    [[nodiscard]] int fd() const noexcept { return fd_; }

    /// Whether the connection is over, by our close or by the server's.
    [[nodiscard]] bool gone() const noexcept { return fd_ < 0 || ended_; }

private:
    enum class Fill { kData, kTimeout, kEnded };
    /// Reads what arrives before `deadline` into inbox_.
    Fill fill(Clock::time_point deadline);
    [[nodiscard]] std::string describe() const;
    [[nodiscard]] std::string_view pending() const {
        return std::string_view(inbox_).substr(inboxStart_);
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::string error_;
    std::string id_;
    std::string inbox_;  ///< received bytes; those before inboxStart_ were handed out already
    std::size_t inboxStart_ = 0;
};

}  // namespace hubrik::e2e
