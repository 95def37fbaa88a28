// The settings an accepted client connection gets, read back from a real TCP connection over
// loopback.
#include "net/SocketOptions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/Socket.h"

namespace hubrik::net {
namespace {

/// Both ends of one TCP connection on 127.0.0.1.
struct LoopbackConnection {
    Socket client;
    Socket accepted;
    LoopbackConnection() {
        Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* const generic = reinterpret_cast<sockaddr*>(&address);
        if (::bind(listener.fd(), generic, sizeof address) != 0 ||
            ::listen(listener.fd(), 1) != 0 ||
            ::getsockname(listener.fd(), generic, &length) != 0) {
            throw std::system_error(errno, std::generic_category(), "loopback listener");
        }
        client = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(client.fd(), generic, sizeof address) != 0) {
            throw std::system_error(errno, std::generic_category(), "connect");
        }
        accepted = Socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

TEST(SocketOptionsTest, UnacknowledgedDataGivesUpWhenKeepaliveWouldFindAVanishedPeer) {
    LoopbackConnection connection;
    configureClientSocket(connection.accepted.fd());
    const int fd = connection.accepted.fd();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    // What the kernel was told, not what the constants say: the user timeout is in
    // milliseconds, keepalive in seconds, and they must describe the same moment.
    const int idle = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    const int probes = intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_GT(idle, 0);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), (idle + interval * probes) * 1000);
    // A slow reader is found by the send timeout, well before the connection would be lost.
    EXPECT_GT(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), kSendTimeout.count());
}

}  // namespace
}  // namespace hubrik::net
