#include "handler/LineReader.h"

#include <algorithm>

#include "net/Socket.h"

namespace hubrik::handler {

namespace {
/// Reads start small, so an idle client holds little, and grow while the client keeps the
/// buffer full, so a busy one needs few system calls.
constexpr std::size_t kSmallReadBytes = 2 * 1024;
constexpr std::size_t kLargeReadBytes = 64 * 1024;
}  // namespace

std::optional<std::string_view> LineReader::readLine(const BeforeRead& beforeRead) {
    for (;;) {
        if (auto line = lines_.next()) {
            return line;
        }
        if (ended_) {
            return lines_.takeRest();
        }
        // The read below may wait: the caller finishes its work first.
        const bool quiet = readBytes_ == kSmallReadBytes;
        if (beforeRead) {
            beforeRead(quiet);
        }
        if (quiet) {
            lines_.releaseIdleMemory(kSmallReadBytes);
        }
        auto room = lines_.writable(readBytes_);
        const std::size_t got = net::receiveSome(fd_, room.data(), room.size());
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
