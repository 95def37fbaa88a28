#include "protocol/LineReader.h"

#include "net/Socket.h"

namespace hubrik::protocol {

namespace {
constexpr std::size_t kReadChunkBytes = 16 * 1024;
}  // namespace

std::optional<std::string_view> LineReader::readLine(const std::function<void()>& beforeRead) {
    for (;;) {
        if (auto line = lines_.next()) {
            return line;
        }
        if (ended_) {
            return lines_.takeRest();
        }
        auto room = lines_.writable(kReadChunkBytes);
        if (const auto got = net::receiveAvailable(fd_, room.data(), room.size())) {
            ended_ = *got == 0;
            lines_.commit(*got);
            continue;
        }
        // Nothing there: this is where the reader would wait. The caller gets its chance to
        // finish its work first, and an idle client keeps no read buffer while it waits.
        if (beforeRead) {
            beforeRead();
        }
        lines_.releaseIdleMemory();
        net::waitReadable(fd_);
    }
}

}  // namespace hubrik::protocol
