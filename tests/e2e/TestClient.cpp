/*
 * Drives one non-blocking TCP connection for a test. The constructor either sets connected_ or
 * leaves the reason in error_. Received bytes enter inbox_ only through fill(), and inboxStart_
 * marks where the bytes not yet handed out begin, so the line reader and the expect checks share
 * one view of the stream. Each timeout becomes a deadline on entry, so retries inside a call share
 * one time budget. The try variants report through their return value, while send, readLine and
 * the expect checks also record a test failure.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/Waiting.h"


namespace hubrik::e2e {

namespace {

int millisecondsLeft(Clock::time_point deadline) {
    // Rounds up: with 0.3 ms left, truncation would give 0 and callers would spin through polls
    // that return at once. A passed deadline gives 0, because poll takes a negative timeout as no
    // limit.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

/// Waits for `events` on `fd` until the deadline; true when they came.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, millisecondsLeft(deadline));
        // An error or hangup also counts as ready, so true does not promise success; the next call
        // on the socket tells.
        if (ready > 0) {
            return true;
        }
        // A signal restarts the wait with only the time still left.
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

/// Shows a line the way a test failure should: control and high bytes as \xNN.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Plain char may be signed; without the cast 0xE9 would be negative and index outside
        // kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    // The limit applies to the escaped text, the reported size to the raw input: 60 zero bytes
    // become 240 characters, are cut to 200 and end in "(60 bytes)".
    if (out.size() > 200) {
        out = out.substr(0, 200) + "... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return out;
}

}  // namespace

TestClient::TestClient(std::string_view host, std::uint16_t port, const Options& options) {
    sockaddr_storage address{};
    socklen_t length = 0;
    const std::string hostText(host);
    // A colon selects IPv6, as dotted IPv4 never has one. inet_pton takes numeric addresses only,
    // so "localhost" ends as a bad address.
    if (hostText.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, hostText.c_str(), &v6.sin6_addr) != 1) {
            error_ = "bad address " + hostText;
            return;
        }
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (::inet_pton(AF_INET, hostText.c_str(), &v4.sin_addr) != 1) {
            error_ = "bad address " + hostText;
            return;
        }
        length = sizeof v4;
    }
    // Close-on-exec, so a server forked later by the same test does not hold our connection
    // open after we closed it.
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    // Set before connecting, because the TCP window scale is settled during the handshake.
    if (options.receiveBufferBytes > 0) {
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
                           sizeof options.receiveBufferBytes);
    }
    if (!options.sourceAddress.empty()) {
        sockaddr_in source{};
        // The source port stays 0, so the kernel picks a free one.
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, options.sourceAddress.c_str(), &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            error_ = "cannot connect from " + options.sourceAddress;
            return;
        }
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) {
            error_ = std::string("connect: ") + std::strerror(errno);
            return;
        }
        if (!waitFor(fd_, POLLOUT, support::deadlineAfter(options.connectTimeout))) {
            error_ = "connect timed out";
            return;
        }
        // A socket turns writable when the connection attempt ends either way; SO_ERROR tells
        // success from refusal.
        int failure = 0;
        socklen_t size = sizeof failure;
        (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size);
        if (failure != 0) {
            error_ = std::string("connect: ") + std::strerror(failure);
            return;
        }
    }
    connected_ = true;
}

TestClient::~TestClient() { close(); }

std::string TestClient::describe() const {
    return "client " + (id_.empty() ? std::string("(no id)") : id_);
}

void TestClient::send(std::string_view bytes, milliseconds timeout) {
    if (!trySend(bytes, timeout)) {
        ADD_FAILURE() << describe() << " could not send " << printable(bytes);
    }
}

// Sends the rest again after each partial write: if 4 of 10 bytes are taken, the next round offers
// 6. After false, a first part may already have gone out, so the stream can stop in mid-line.
bool TestClient::trySend(std::string_view bytes, milliseconds timeout) {
    const auto deadline = support::deadlineAfter(timeout);
    while (!bytes.empty()) {
        const auto sent = sendAvailable(bytes, milliseconds(millisecondsLeft(deadline)));
        if (!sent || (*sent == 0 && Clock::now() >= deadline)) {
            return false;
        }
        bytes.remove_prefix(*sent);
    }
    return true;
}

// Returns nullopt when the connection is unusable, 0 when no room came up in time, and otherwise a
// count that may be less than asked for.
std::optional<std::size_t> TestClient::sendAvailable(std::string_view bytes, milliseconds wait) {
    if (fd_ < 0) {
        return std::nullopt;
    }
    const auto deadline = support::deadlineAfter(wait);
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default
        // kill the test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::nullopt;
        }
        if (!waitFor(fd_, POLLOUT, deadline)) {
            return 0;
        }
    }
}

// Appends at most one chunk per call. It reads before it waits, so data that has already arrived
// is taken even when the deadline has passed.
TestClient::Fill TestClient::fill(Clock::time_point deadline) {
    if (fd_ < 0 || ended_) {
        return Fill::kEnded;
    }
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (got > 0) {
            inbox_.append(chunk.data(), static_cast<std::size_t>(got));
            return Fill::kData;
        }
        // A reset counts as an end just like an orderly close, and ended_ makes that answer
        // permanent.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended_ = true;
            return Fill::kEnded;
        }
        if (errno != EINTR && !waitFor(fd_, POLLIN, deadline)) {
            return Fill::kTimeout;
        }
    }
}

std::optional<std::string> TestClient::tryReadLine(milliseconds timeout) {
    const auto deadline = support::deadlineAfter(timeout);
    // Search position, so bytes already looked at are not searched again: with "abc" buffered and
    // "d\n" arriving, the second search starts at 3. This relies on fill() only appending.
    std::size_t scanned = inboxStart_;
    for (;;) {
        const auto end = inbox_.find('\n', scanned);
        if (end != std::string::npos) {
            std::string line = inbox_.substr(inboxStart_, end - inboxStart_);
            inboxStart_ = end + 1;
            // Drop what was handed out once it is most of the buffer, so a busy client does
            // not move its whole inbox for every line.
            if (inboxStart_ * 2 >= inbox_.size()) {
                // For "a\nbcdef\n" (8 bytes) the first line moves the start to 2 and nothing is
                // erased, since 4 < 8; the second moves it to 8 and empties the buffer.
                inbox_.erase(0, inboxStart_);
                inboxStart_ = 0;
            }
            return line;
        }
        scanned = inbox_.size();
        // An unfinished line stays in inbox_, so a later call can complete it.
        if (fill(deadline) != Fill::kData) {
            return std::nullopt;
        }
    }
}

std::string TestClient::readLine(milliseconds timeout) {
    const bool gaveUp = support::testHasFailed();
    if (auto line = tryReadLine(timeout)) {
        return *std::move(line);
    }
    std::string marker =
        ended_ || fd_ < 0 ? "<connection ended>"
        : gaveUp          ? std::string("<") + support::kGaveUpAfterFailure + ">"
                          : "<no line within " + std::to_string(timeout.count()) + " ms>";
    ADD_FAILURE() << describe() << ": expected a line, got " << marker
                  << (pending().empty() ? "" : "; unterminated bytes: " + printable(pending()));
    // The marker takes the place of the line, so a caller's comparison shows why nothing came.
    return marker;
}

// Passes only by timing out, so success costs the whole spell. Bytes left over from an earlier
// read fail it at once, even half a line, and remain readable afterwards.
bool TestClient::expectNothing(milliseconds spell) {
    const auto deadline = support::deadlineAfter(spell);
    while (pending().empty()) {
        const Fill result = fill(deadline);
        if (result == Fill::kTimeout) {
            return true;
        }
        if (result == Fill::kEnded) {
            ADD_FAILURE() << describe() << ": expected nothing, but the connection ended";
            return false;
        }
    }
    ADD_FAILURE() << describe() << ": expected nothing, got " << printable(pending());
    return false;
}

bool TestClient::expectClosed(milliseconds timeout) {
    const bool gaveUp = support::testHasFailed();
    const auto deadline = support::deadlineAfter(timeout);
    // Starting from kData makes the loop read at least once; it then drains data until the end or
    // a timeout.
    Fill result = Fill::kData;
    while (result == Fill::kData) {
        result = fill(deadline);
    }
    bool ok = true;
    if (!pending().empty()) {
        ADD_FAILURE() << describe() << ": expected the end of the connection, got "
                      << printable(pending());
        inbox_.clear();
        // Must go back to 0 along with the clear, or it would point past the end of the empty
        // buffer.
        inboxStart_ = 0;
        ok = false;
    }
    if (result == Fill::kTimeout) {
        if (gaveUp) {
            ADD_FAILURE() << describe() << ": the connection was still open ("
                          << support::kGaveUpAfterFailure << ")";
        } else {
            ADD_FAILURE() << describe() << ": the server did not end the connection within "
                          << timeout.count() << " ms";
        }
        ok = false;
    }
    return ok;
}

// Ends only the outgoing direction: the peer sees end of input, while replies can still be read
// here.
void TestClient::shutdownSending() {
    if (fd_ >= 0) {
        (void)::shutdown(fd_, SHUT_WR);
    }
}

void TestClient::close() {
    if (fd_ >= 0) {
        (void)::close(fd_);
        // Makes a second call harmless, so the destructor cannot close a descriptor number that
        // has since been reused. Lines already in inbox_ can still be read.
        fd_ = -1;
    }
}

void TestClient::reset() {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes the close send a reset and drop unsent data, so it has
        // to be set before close().
        const linger abortive{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

}  // namespace hubrik::e2e
