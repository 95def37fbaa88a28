#include "net/Listener.h"

#include "platform/HandoverGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace hubrik::net {

namespace {

// Reads errno, so call it directly after the failing call, before another call can overwrite the
// value.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

Socket openDualStack(std::uint16_t port) {
    Socket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        throwErrno("socket");
    }
    const int off = 0;
    const int on = 1;
    // Servers restarted while old connections linger in TIME_WAIT must be able to bind again.
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throwErrno("setsockopt SO_REUSEADDR");
    }
    // Set explicitly because the default is a system setting, and before bind because Linux
    // refuses the change afterwards.
    if (::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        throwErrno("setsockopt IPV6_V6ONLY");
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind");
    }
    return socket;
}

Socket openIpv4(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        throwErrno("socket");
    }
    const int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throwErrno("setsockopt SO_REUSEADDR");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind");
    }
    return socket;
}

// Only these errors lead to the IPv4 fallback. Others, such as EADDRINUSE for a taken port, reach
// the caller; falling back on them would hide the real problem.
bool ipv6Unavailable(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

// Asks the kernel rather than reusing the requested number, since port 0 lets it choose one.
// sockaddr_storage has room for either address family.
std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throwErrno("getsockname");
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

Listener openListener(std::uint16_t port) {
    Listener listener;
    try {
        listener.socket = openDualStack(port);
        listener.dualStack = true;
    } catch (const std::system_error& error) {
        if (!ipv6Unavailable(error.code().value())) {
            throw;
        }
        listener.socket = openIpv4(port);
    }
    if (::listen(listener.socket.fd(), SOMAXCONN) != 0) {
        throwErrno("listen");
    }
    listener.port = boundPort(listener.socket.fd());
    return listener;
}

Socket acceptConnection(const Listener& listener, std::error_code& error) noexcept {
    for (;;) {
        const int fd = ::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            error.clear();
            return Socket(fd);
        }
        // A hand-over's wake-up: the accept loop goes to park.
        if (errno != EINTR || platform::handover::requested()) {
            error.assign(errno, std::generic_category());
            return Socket();
        }
    }
}

}  // namespace hubrik::net
