/*
 * Writes a buffer by repeating write on whatever remains of it; the bounded variant first polls
 * for room, then hands over to the same loop.
 */
#include "platform/WriteAll.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hubrik::platform {

std::error_code writeAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno != EINTR) {
            return {errno, std::generic_category()};
        }
    }
    return {};
}

std::error_code writeWithin(int fd, std::string_view bytes,
                            std::chrono::milliseconds wait) noexcept {
    using Rep = std::chrono::milliseconds::rep;
    pollfd room{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Taken anew each round, so interrupting signals cannot stretch the wait. A passed
        // deadline is clamped to 0, since a negative timeout would make poll wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&room, 1, static_cast<int>(std::max(left.count(), Rep{0})));
        // An error or hang-up on the descriptor also counts as ready, and is left for the write to
        // run into.
        if (ready > 0) {
            break;
        }
        if (ready == 0) {
            return std::make_error_code(std::errc::timed_out);
        }
        if (errno != EINTR) {
            return {errno, std::generic_category()};
        }
    }
    return writeAll(fd, bytes);
}

}  // namespace hubrik::platform
