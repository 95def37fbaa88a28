#include "handler/LineReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/Socket.h"
#include "platform/HandoverGate.h"

namespace hubrik::handler {

namespace {
/// A blocking read that a hand-over's wake-up interrupts: none then.
std::optional<std::size_t> receiveUnlessWoken(int fd, char* into, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::recv(fd, into, capacity, 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "recv");
        }
        if (platform::handover::requested()) {
            return std::nullopt;
        }
    }
}

/// Reads start small, so an idle client holds little, and grow while the client keeps the
/// buffer full, so a busy one needs few system calls.
constexpr std::size_t kSmallReadBytes = 2 * 1024;
constexpr std::size_t kLargeReadBytes = 64 * 1024;
}  // namespace

bool LineReader::waitForInput() const {
    for (;;) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::ceil<milliseconds>(*deadline_ - Clock::now());
        pollfd watched{fd_, POLLIN, 0};
        const int wait = static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
        const int ready = ::poll(&watched, 1, wait);
        if (ready > 0) {
            return true;  // readable, ended or failed: the read tells which
        }
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready < 0 && platform::handover::requested()) {
            return false;
        }
        if (ready == 0 && left.count() <= 0) {
            throw DeadlinePassed();
        }
    }
}

std::optional<std::size_t> LineReader::waitWithoutBuffer() {
    // The wait's own stack is on a page the thread has touched anyway (its frame lies above
    // the deepest frames of routing, which run after it returns); a heap buffer would be
    // resident for as long as the client stays quiet.
    std::array<char, kWaitReadBytes> first;
    const std::optional<std::size_t> woken = receiveUnlessWoken(fd_, first.data(), first.size());
    if (!woken) {
        return std::nullopt;
    }
    const std::size_t got = *woken;
    if (got > 0) {
        // At least a small read's size: the next read of a burst fills the same buffer, and
        // a block of this size goes back to the heap when the thread waits again, not to the
        // thread's cache of small blocks, where it would stay resident.
        auto room = lines_.writable(std::max(got, kSmallReadBytes));
        std::memcpy(room.data(), first.data(), got);
        lines_.commit(got);
    }
    return got;
}

std::optional<std::string_view> LineReader::readLine(const BeforeRead& beforeRead) {
    for (;;) {
        if (auto line = lines_.next()) {
            return line;
        }
        if (ended_) {
            return lines_.takeRest();
        }
        // The caller finishes its work (sends what it has) before anything is read.
        if (beforeRead) {
            beforeRead(readBytes_ > kSmallReadBytes ? Pause::kBusy : Pause::kQuiet);
        }
        if (deadline_ && !waitForInput()) {
            continue;
        }
        auto room = lines_.writable(readBytes_);
        std::optional<std::size_t> ready = net::receiveReady(fd_, room.data(), room.size());
        if (!ready) {
            // Nothing has arrived: the thread is about to wait, for as long as the client
            // likes. What only a busy client needs goes back first, whatever the last read was.
            readBytes_ = kSmallReadBytes;
            const bool unfinished = lines_.pendingBytes() > 0;
            (void)lines_.releaseIdleMemory(unfinished ? kSmallReadBytes : 0);
            if (beforeRead) {
                beforeRead(Pause::kWaiting);
            }
            if (!unfinished) {
                // Between lines the reader waits without a buffer of its own.
                const std::optional<std::size_t> got = waitWithoutBuffer();
                ended_ = got == 0;
                continue;
            }
            room = lines_.writable(readBytes_);
            ready = receiveUnlessWoken(fd_, room.data(), room.size());
            if (!ready) {
                continue;
            }
        }
        const std::size_t got = *ready;
        ended_ = got == 0;
        lines_.commit(got);
        if (got == room.size()) {
            readBytes_ = std::min(readBytes_ * 4, kLargeReadBytes);
        } else if (got < kSmallReadBytes) {
            readBytes_ = kSmallReadBytes;
        }
    }
}

}  // namespace hubrik::handler
