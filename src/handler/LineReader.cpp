#include "handler/LineReader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "net/Socket.h"

namespace hubrik::handler {

namespace {
/// Reads start small, so an idle client holds little, and grow while the client keeps the
/// buffer full, so a busy one needs few system calls.
constexpr std::size_t kSmallReadBytes = 2 * 1024;
constexpr std::size_t kLargeReadBytes = 64 * 1024;
}  // namespace

void LineReader::waitForInput() const {
    for (;;) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::ceil<milliseconds>(*deadline_ - Clock::now());
        pollfd watched{fd_, POLLIN, 0};
        const int wait = static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
        const int ready = ::poll(&watched, 1, wait);
        if (ready > 0) {
            return;  // readable, ended or failed: the read tells which
        }
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0 && left.count() <= 0) {
            throw DeadlinePassed();
        }
    }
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
        if (deadline_) {
            waitForInput();
        }
        auto room = lines_.writable(readBytes_);
        std::optional<std::size_t> ready = net::receiveReady(fd_, room.data(), room.size());
        if (!ready) {
            // Nothing has arrived: the thread is about to wait, for as long as the client
            // likes. What only a busy client needs goes back first, whatever the last read was.
            readBytes_ = kSmallReadBytes;
            (void)lines_.releaseIdleMemory(kSmallReadBytes);
            if (beforeRead) {
                beforeRead(Pause::kWaiting);
            }
            room = lines_.writable(readBytes_);
            ready = net::receiveSome(fd_, room.data(), room.size());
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
