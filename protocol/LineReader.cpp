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
        // Nothing pending: an idle client should not keep a large buffer while it waits.
        lines_.releaseIdleMemory();
        if (beforeRead) {
            beforeRead();
        }
        auto room = lines_.writable(kReadChunkBytes);
        const std::size_t got = net::receiveSome(fd_, room.data(), room.size());
        if (got == 0) {
            ended_ = true;
        }
        lines_.commit(got);
    }
}

}  // namespace hubrik::protocol
