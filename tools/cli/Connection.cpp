/*
 * Opens the TCP connection and implements how Connection sends, receives and closes. connectTo
 * resolves the host and tries its addresses in order through connectOne, all against one deadline,
 * and returns the first socket that connects. Once receive() has returned false, lines already
 * buffered can still be taken with nextLine and takeRest, so callers should drain those before
 * they call finish(), which closes the socket.
 */
#include "cli/Connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>

namespace hubrik::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Sizes the stack buffer in finish(); it bounds one recv, not the total dropped.
constexpr std::size_t kReadChunk = 16 * 1024;

struct AddrInfoFree {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

std::string where(const std::string& host, std::uint16_t port) {
    return host + " port " + std::to_string(port);
}

void setBlocking(int fd, bool blocking) {
    // The current flags are read first so that only O_NONBLOCK changes and the others survive.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 ||
        ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) < 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
}

/// One address, connected in non-blocking mode so the attempt can't outlast `deadline`.
/// Returns the connected socket, or the reason it failed.
std::error_code connectOne(const addrinfo& address, Clock::time_point deadline,
                           net::Socket& connected) {
    net::Socket socket(
        ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (!socket.isOpen()) {
        return {errno, std::generic_category()};
    }
    setBlocking(socket.fd(), false);
    if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) < 0) {
        // Either error leaves the attempt running in the kernel, so the code waits for its outcome
        // instead of calling connect again. An immediate success skips the wait altogether.
        if (errno != EINPROGRESS && errno != EINTR) {
            return {errno, std::generic_category()};
        }
        for (;;) {
            // Worked out afresh on each pass, so signals cannot stretch the wait. Rounding up
            // turns 0.4 ms into 1; rounding down would give 0 and report a timeout too early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return std::make_error_code(std::errc::timed_out);
            }
            pollfd waitFor{socket.fd(), POLLOUT, 0};
            const int ready = ::poll(&waitFor, 1, static_cast<int>(left));
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return {errno, std::generic_category()};
            }
        }
        // poll() reports only that the attempt has ended, and a refused connection wakes it too.
        // SO_ERROR holds the actual result.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) {
            return {errno, std::generic_category()};
        }
        if (error != 0) {
            return {error, std::generic_category()};
        }
    }
    // Blocking from here on: reads happen only once poll() has said there is something, and
    // sends bound their own waiting.
    setBlocking(socket.fd(), true);
    // `connected` is assigned only on success, and after setBlocking, which still needs the
    // descriptor held by `socket`.
    connected = std::move(socket);
    return {};
}

}  // namespace

net::Socket connectTo(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        status != 0) {
        // For EAI_SYSTEM the real cause is in errno; the other codes have their own texts.
        const std::string reason =
            status == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(status);
        throw ConnectError("cannot resolve " + host + ": " + reason);
    }
    const AddrInfoList addresses(found);

    // Starts after name resolution, so lookup time is not counted. The addresses share it: with
    // 5000 ms, a first address that fails after 3000 leaves 2000 for the rest.
    const auto deadline = Clock::now() + timeout;
    // Reported only if the list is empty; otherwise the message gives the failure of the last
    // address tried.
    std::error_code lastError = std::make_error_code(std::errc::address_not_available);
    for (const addrinfo* address = addresses.get(); address != nullptr;
         address = address->ai_next) {
        net::Socket connected;
        lastError = connectOne(*address, deadline, connected);
        if (!lastError) {
            return connected;
        }
    }
    throw ConnectError("cannot connect to " + where(host, port) + ": " + lastError.message());
}

std::error_code Connection::sendLine(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    // Line and line feed go into one buffer, so a single sendAll call covers both.
    bytes.append(line).push_back('\n');
    return net::sendAll(line_.fd(), bytes, kSendTimeout);
}

void Connection::finish(std::chrono::milliseconds linger) noexcept {
    if (!line_.isOpen()) {
        return;
    }
    // Ending our sending side first lets the server read the goodbye and then the end of the
    // stream, while we can still receive.
    line_.halfClose();
    const auto deadline = Clock::now() + linger;
    char discard[kReadChunk];
    for (;;) {
        // `linger` bounds the whole wait, not each read, so a server that keeps sending cannot
        // prolong it.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd waitFor{line_.fd(), POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left));
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            break;
        }
        // The socket is blocking, and an interrupted poll() also gets here with perhaps nothing to
        // read. MSG_DONTWAIT then yields EAGAIN and the loop goes on.
        const ssize_t got = ::recv(line_.fd(), discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    line_.close();
}

bool Connection::receive() {
    switch (line_.readSome()) {
        case tools::LineConnection::ReadStatus::Data:
        case tools::LineConnection::ReadStatus::Nothing:
            return true;
        case tools::LineConnection::ReadStatus::Closed:
            break;
    }
    // A reset counts as a normal end, so the caller goes on to show the lines that arrived before
    // it; throwing would skip them.
    if (line_.error() == 0 || line_.error() == ECONNRESET) {
        return false;
    }
    throw std::system_error(line_.error(), std::generic_category(), "recv");
}

}  // namespace hubrik::cli
