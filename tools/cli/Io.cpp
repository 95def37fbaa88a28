#include "cli/Io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace hubrik::cli {

namespace {

constexpr std::size_t kReadChunk = 4096;
// POLLNVAL too: a closed standard input then reads as EBADF, which ends the input.
constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;

}  // namespace

Readiness waitForEither(int serverFd, int inputFd, std::optional<Clock::time_point> deadline) {
    pollfd watched[2] = {{serverFd, POLLIN, 0}, {inputFd, POLLIN, 0}};
    const nfds_t count = inputFd >= 0 ? 2 : 1;
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                return {.timedOut = true};
            }
            timeoutMs = static_cast<int>(std::min<long long>(left, 24 * 60 * 60 * 1000));
        }
        const int ready = ::poll(watched, count, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0) {
            // A long deadline is waited for in slices of a day; go round until it has passed.
            continue;
        }
        return {.server = (watched[0].revents & kReadable) != 0,
                .input = count == 2 && (watched[1].revents & kReadable) != 0};
    }
}

bool readInput(int fd, protocol::LineSplitter& lines) {
    const auto space = lines.writable(kReadChunk);
    for (;;) {
        const ssize_t got = ::read(fd, space.data(), space.size());
        if (got >= 0) {
            lines.commit(static_cast<std::size_t>(got));
            return got > 0;
        }
        // A terminal that has hung up reads as EIO, a standard input that was never opened as
        // EBADF: either way nothing more will come.
        if (errno == EIO || errno == EBADF) {
            return false;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
    }
}

}  // namespace hubrik::cli
