#include "net/SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace hubrik::net {

namespace {
void setIntOption(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}
}  // namespace

void configureClientSocket(int fd) {
    // Every line is written whole and at once; holding a small line back for coalescing by the
    // kernel would only add a round trip of delay.
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY");
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE");
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count()),
                 "setsockopt TCP_KEEPIDLE");
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count()),
                 "setsockopt TCP_KEEPINTVL");
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes, "setsockopt TCP_KEEPCNT");
    setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                 static_cast<int>(kUnacknowledgedTimeout.count()), "setsockopt TCP_USER_TIMEOUT");
}

}  // namespace hubrik::net
