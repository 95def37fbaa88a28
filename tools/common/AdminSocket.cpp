/*
 * Sends one request line over a Unix stream socket and returns the one line that answers it. A
 * single deadline, fixed at the start, covers both sending and reading. Connection failures,
 * timeouts and oversized answers come back as AdminUnreachable with a readable message, while a
 * failing poll throws std::system_error. adminAnswer is a separate step that checks whether such a
 * line is a usable JSON answer.
 */
#include "common/AdminSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/LineConnection.h"
#include "console/LogEscape.h"
#include "net/Socket.h"
#include "protocol/LineSplitter.h"

namespace hubrik::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left becomes 1 and the wait does not end early. A passed deadline gives 0,
// not a negative number, which poll would take as waiting forever.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

/// Waits for `events` on `fd` until `deadline`; false when the time is up.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out again on each pass, so interrupted polls cannot stretch the
    // wait. An error or hangup on the descriptor also makes poll return above 0, which leaves it
    // to the caller's next send or read to find the cause.
    for (;;) {
        const int left = msLeft(deadline);
        if (left == 0) {
            return false;
        }
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, left);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
}

}  // namespace

std::variant<std::string, AdminUnreachable> askAdmin(const std::string& path,
                                                     const std::string& request,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto failed = [&path](const std::string& what) {
        return AdminUnreachable{"cannot reach the admin socket " + console::escapeControls(path) +
                           ": " + what};
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused because a byte must remain for the terminating zero.
    // That zero is already there, since address was zero-filled, so the copy below leaves it out.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return failed("the path is empty or longer than " +
                      std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking mode keeps the waiting in waitFor, where the deadline applies; a blocking send
    // could outlast it.
    net::Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.isOpen()) {
        return failed(std::generic_category().message(errno));
    }
    // A Unix socket connects at once or not at all; EAGAIN is a full backlog.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) <
        0) {
        return failed(std::generic_category().message(errno));
    }

    std::string bytes = request + '\n';
    // This view points into bytes, which must stay unchanged until the loop is done.
    std::string_view unsent = bytes;
    while (!unsent.empty()) {
        if (!waitFor(socket.fd(), POLLOUT, deadline)) {
            return failed("the server took no request within the timeout");
        }
        // Without MSG_NOSIGNAL, a server that has closed its end would raise SIGPIPE, which by
        // default ends the process. With it, send fails with EPIPE and the error is reported.
        const ssize_t sent = ::send(socket.fd(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return failed(std::generic_category().message(errno));
        }
        // send may take only part of the request, so the loop goes on with the rest.
        unsent.remove_prefix(static_cast<std::size_t>(sent));
    }

    // One answer line, cut by the splitter every tool reads the server's lines with.
    LineConnection answer(std::move(socket), kMaxAdminAnswerBytes);
    for (;;) {
        if (!waitFor(answer.fd(), POLLIN, deadline)) {
            return failed("no answer within " + std::to_string(timeout.count()) + " ms");
        }
        // The status is kept and acted on only after nextLine has been tried, so an answer that
        // arrives together with the close is still returned.
        const auto status = answer.readSome();
        try {
            if (const auto line = answer.nextLine()) {
                return std::string(*line);
            }
        } catch (const protocol::LineTooLong&) {
            return failed("the answer is longer than " +
                          std::to_string(kMaxAdminAnswerBytes >> 20) + " MiB");
        }
        if (status == LineConnection::ReadStatus::Closed) {
            if (answer.error() != 0) {
                return failed(std::generic_category().message(answer.error()));
            }
            return failed(answer.bytesRead() == 0
                              ? "the server closed the connection without an answer"
                              : "the server closed the connection mid-answer");
        }
    }
}

std::optional<nlohmann::json> adminAnswer(std::string_view line) {
    // With exceptions turned off, malformed text yields a discarded value that is not an object
    // and ends in nullopt below. The answer must hold a boolean "ok", but either value passes:
    // {"ok":false} is returned, {"ok":1} is not.
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    const auto ok = answer.is_object() ? answer.find("ok") : answer.end();
    if (!answer.is_object() || ok == answer.end() || !ok->is_boolean()) {
        return std::nullopt;
    }
    return answer;
}

}  // namespace hubrik::tools
