#include "platform/ServiceNotify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace hubrik::platform {

namespace {

/// Closes the socket whatever happens; nothing here may throw.
class DatagramSocket {
public:
    DatagramSocket() noexcept : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~DatagramSocket() {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_;
};

ssize_t sendOnce(int fd, std::string_view bytes) noexcept {
    ssize_t sent = -1;
    do {
        sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

}  // namespace

void notifyService(std::string_view assignments) noexcept {
    const char* const name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path, name, length);
    // An abstract name is exactly its bytes after the NUL, so its length must not count a
    // terminator; a path's may.
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    const DatagramSocket socket;
    if (socket.fd() < 0) {
        return;
    }
    // Connected, so that poll waits for room in the manager's queue rather than in ours.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        return;
    }
    if (sendOnce(socket.fd(), assignments) >= 0 || errno != EAGAIN) {
        return;
    }
    pollfd room{socket.fd(), POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(kNotifyWait.count())) == 1) {
        (void)sendOnce(socket.fd(), assignments);
    }
}

}  // namespace hubrik::platform
